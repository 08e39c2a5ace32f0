/* Gain and distortion map records: the element coding, validation, identity and access. */
#include <math.h>
#include <string.h>

#include <zelk/zelk-array-ops.h>
#include <zelk/zelk-core.h>
#include <zelk/zelk-xform.h>

#include "ztest.h"

/* Creates an array with the given element size and dimensions. The const is cast away only because
   the resize call takes a non-const pointer. */
static ZelkArray *
array_of (guint ele_size, guint dim_no, const guint *dims)
{
  ZelkArray *array = zelk_array_new (ele_size);
  ZT_CHECK (zelk_array_resize_and_set_dims (array, dim_no, (guint *) dims));
  return array;
}

static void
test_decode (void)
{
  /* First case: fraction 0x8000 = 0.5 with integer 5 gives x = 5.5, and y integer 0xFFFF gives y =
     -1. The flags follow the integer halves: -1 in y marks skip line and -1 in x marks skip
     column, even in the third case, where x is -0.25. The range's two ends carry no marker. */
  static const struct {
    guint8 bytes[8];
    gdouble x, y;
    gboolean magic, skip_line, skip_col;
  } cases[] = {
    { { 0x00, 0x80, 0x05, 0x00, 0x00, 0x00, 0xFF, 0xFF }, 5.5, -1.0, TRUE, TRUE, FALSE },
    { { 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x40, 0x07, 0x00 }, -1.0, 7.25, TRUE, FALSE, TRUE },
    { { 0x00, 0xC0, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00 }, -0.25, 0.0, TRUE, FALSE, TRUE },
    { { 0xFF, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x00, 0x80 },
      32767.0 + 65535.0 / 65536.0,
      -32768.0 + 1.0 / 65536.0,
      FALSE,
      FALSE,
      FALSE },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    gdouble x = 0, y = 0;
    ZT_CHECK (zelk_xform_dist_to_doubles (cases[i].bytes, &x, &y));
    ZT_CHECK (x == cases[i].x);
    ZT_CHECK (y == cases[i].y);
    /* NULL outputs are allowed and the decode still succeeds. */
    ZT_CHECK (zelk_xform_dist_to_doubles (cases[i].bytes, NULL, NULL));

    /* The element goes at (1, 0) of a 2 x 1 map, so (2, 0) is one past the last column. */
    ZelkXformDistMap *map = zelk_xform_dist_map_new (2, 1);
    memcpy (zelk_array_get_2d_element_pointer (map->array, 1, 0), cases[i].bytes, 8);
    ZT_EQ_INT (zelk_xform_dist_map_is_magic_value (map, 1, 0), cases[i].magic);
    ZT_EQ_INT (zelk_xform_dist_map_is_skip_line (map, 1, 0), cases[i].skip_line);
    ZT_EQ_INT (zelk_xform_dist_map_is_skip_col (map, 1, 0), cases[i].skip_col);
    /* Outside the map: nothing to test. */
    ZT_EQ_INT (zelk_xform_dist_map_is_magic_value (map, 2, 0), FALSE);
    zelk_xform_dist_map_free (map);
  }
}

static void
test_encode (void)
{
  static const struct {
    gdouble x, y;
    guint8 bytes[8];
  } cases[] = {
    { 3.25, 7.0, { 0x00, 0x40, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00 } },
    { -1.0, 0.0, { 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00 } },
    /* -1.25: int -1, frac 49152 (the fraction kept in two's complement). */
    { -1.25, 2.0, { 0x00, 0xC0, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00 } },
    /* -0.5: int 0, frac 32768, which reads back as 0.5. */
    { -0.5, 1.0 / 65536.0, { 0x00, 0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00 } },
    /* Beyond 16 integer bits: saturated, not wrapped back into the frame. */
    { 40000.0, -40000.0, { 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80 } },
    { INFINITY, -INFINITY, { 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80 } },
    { 32767.5, -32768.0, { 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00, 0x00, 0x80 } },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    guint8 bytes[8];
    /* The 0xAA fill shows that each of the eight bytes is written. */
    memset (bytes, 0xAA, sizeof bytes);
    ZT_CHECK (zelk_xform_dist_from_doubles (bytes, cases[i].x, cases[i].y));
    ZT_EQ_MEM (bytes, cases[i].bytes, 8);
  }
  /* Non-negative coordinates come back within 1/65536. */
  for (gdouble v = 0; v < 1000; v += 12.3456789) {
    guint8 bytes[8];
    gdouble x = 0, y = 0;
    ZT_CHECK (zelk_xform_dist_from_doubles (bytes, v, v / 3));
    ZT_CHECK (zelk_xform_dist_to_doubles (bytes, &x, &y));
    ZT_CHECK (v - x >= 0 && v - x < 1.0 / 65536);
    ZT_CHECK (v / 3 - y >= 0 && v / 3 - y < 1.0 / 65536);
  }
  /* NaN has no coding: refused, the element unchanged. */
  guint8 bytes[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
  const guint8 before[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
  ZT_CHECK (!zelk_xform_dist_from_doubles (bytes, NAN, 1.0));
  ZT_CHECK (!zelk_xform_dist_from_doubles (bytes, 1.0, NAN));
  ZT_EQ_MEM (bytes, before, 8);
}

static void
test_dist_map (void)
{
  ZelkXformDistMap *map = zelk_xform_dist_map_new (640, 480);
  ZT_CHECK (map != NULL);
  guint w = 0, h = 0;
  ZT_CHECK (zelk_xform_dist_map_get_dimensions (map, &w, &h));
  ZT_EQ_UINT (w, 640);
  ZT_EQ_UINT (h, 480);
  ZT_CHECK (zelk_xform_dist_map_get_dimensions (map, NULL, NULL));
  ZT_EQ_UINT (zelk_array_get_element_size (map->array), 8);
  ZT_EQ_UINT (zelk_array_get_elements (map->array), 640 * 480);

  ZT_CHECK (zelk_xform_dist_map_set_identity (map));
  gdouble x = 0, y = 0;
  ZT_CHECK (zelk_xform_get_dist_to_doubles (map, 639, 479, &x, &y));
  ZT_CHECK (x == 639 && y == 479);
  /* Identity corner bytes: 639 = 0x027F and 479 = 0x01DF, with both fractions 0. */
  const guint8 corner[8] = { 0, 0, 0x7F, 0x02, 0, 0, 0xDF, 0x01 };
  ZT_EQ_MEM (zelk_array_get_2d_element_pointer (map->array, 639, 479), corner, 8);
  /* 10.5 and 20.75 are multiples of 1/65536, so they come back exactly. */
  ZT_CHECK (zelk_xform_set_dist_from_doubles (map, 1, 2, 10.5, 20.75));
  ZT_CHECK (zelk_xform_get_dist_to_doubles (map, 1, 2, &x, &y));
  ZT_CHECK (x == 10.5 && y == 20.75);
  /* Outside the map nothing is read or written. */
  ZT_CHECK (!zelk_xform_set_dist_from_doubles (map, 640, 0, 1, 1));
  ZT_CHECK (!zelk_xform_get_dist_to_doubles (map, 0, 480, &x, &y));

  /* Returns the map's own array with a reference added, released here before the map is freed. */
  ZelkArray *ref = zelk_xform_dist_map_get_array_ref (map);
  ZT_EQ_PTR (ref, map->array);
  zelk_array_unref (ref);
  zelk_xform_dist_map_free (map);
  zelk_xform_dist_map_free (NULL);
}

static void
test_validation (void)
{
  /* Dimensions are (height, width[, depth]). Gain maps accept element size 1 with 2 dimensions, or
     3 with depth 1; dist maps accept element size 8 with 2 dimensions. A dist map reports the
     element size before the dimension count, as the 3-dimension size-1 cases show. An empty string
     means no log line. */
  static const guint d2[] = { 480, 640 }, d3[] = { 480, 640, 1 }, d3x2[] = { 480, 640, 2 }, d1[] = { 16 };
  static const struct {
    guint ele_size, dim_no;
    const guint *dims;
    gboolean gain_ok, dist_ok;
    const char *gain_log, *dist_log;
  } cases[] = {
    { 1, 2, d2, TRUE, FALSE, "",
      "ERROR zelk_xform_dist_map_validate_array: Wrong element size 1, expected 8\n" },
    { 1, 3, d3, TRUE, FALSE, "",
      "ERROR zelk_xform_dist_map_validate_array: Wrong element size 1, expected 8\n" },
    { 1, 3, d3x2, FALSE, FALSE, "ERROR zelk_xform_gain_map_validate_array: Expected array of depth 1\n",
      "ERROR zelk_xform_dist_map_validate_array: Wrong element size 1, expected 8\n" },
    { 1, 1, d1, FALSE, FALSE,
      "ERROR zelk_xform_gain_map_validate_array: Unsupported number of dimensions 1, expected 2 or 3\n",
      "ERROR zelk_xform_dist_map_validate_array: Wrong element size 1, expected 8\n" },
    { 4, 2, d2, FALSE, FALSE, "ERROR zelk_xform_gain_map_validate_array: Wrong element size 4, expected 1\n",
      "ERROR zelk_xform_dist_map_validate_array: Wrong element size 4, expected 8\n" },
    { 8, 2, d2, FALSE, TRUE, "ERROR zelk_xform_gain_map_validate_array: Wrong element size 8, expected 1\n",
      "" },
    { 8, 3, d3, FALSE, FALSE, "ERROR zelk_xform_gain_map_validate_array: Wrong element size 8, expected 1\n",
      "ERROR zelk_xform_dist_map_validate_array: Unsupported number of dimensions 3, expected 2\n" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkArray *array = array_of (cases[i].ele_size, cases[i].dim_no, cases[i].dims);
    zt_debug_begin ();
    ZelkXformGainMap *gain = zelk_xform_gain_map_new_from_array (array);
    gchar *log = zt_debug_end ();
    ZT_EQ_STR (log, cases[i].gain_log);
    g_free (log);
    ZT_EQ_INT (gain != NULL, cases[i].gain_ok);
    /* An accepted array is taken over by the map. The reference added before freeing keeps the
       array alive, so its count is back to 1 below. */
    if (gain) {
      ZT_EQ_PTR (gain->array, array);
      zelk_array_ref (array);
      zelk_xform_gain_map_free (gain);
    }
    zt_debug_begin ();
    ZelkXformDistMap *dist = zelk_xform_dist_map_new_from_array (array);
    log = zt_debug_end ();
    ZT_EQ_STR (log, cases[i].dist_log);
    g_free (log);
    ZT_EQ_INT (dist != NULL, cases[i].dist_ok);
    if (dist) {
      zelk_array_ref (array);
      zelk_xform_dist_map_free (dist);
    }
    /* A refused array stays the caller's: still one reference, still usable. */
    ZT_EQ_INT (array->ref_count, 1);
    zelk_array_unref (array);
  }
}

static void
test_gain_map (void)
{
  ZelkXformGainMap *map = zelk_xform_gain_map_new (64, 48);
  guint w = 0, h = 0;
  ZT_CHECK (zelk_xform_gain_map_get_dimensions (map, &w, &h));
  ZT_EQ_UINT (w, 64);
  ZT_EQ_UINT (h, 48);
  /* A fresh gain map reads 0 at its last element. */
  ZT_EQ_UINT (*zelk_xform_gain_map_get_val_ptr (map, 63, 47), 0);
  ZT_CHECK (zelk_xform_gain_map_set_identity (map));
  for (guint i = 0; i < 64 * 48; i++)
    ZT_EQ_UINT (((guint8 *) zelk_array_get_data (map->array))[i], 255);
  ZT_CHECK (zelk_xform_gain_map_get_val_ptr (map, 64, 0) == NULL);
  zelk_xform_gain_map_free (map);

  /* (height, width, 1): gains at depth index 0. */
  static const guint dims[] = { 3, 4, 1 };
  ZelkArray *array = array_of (1, 3, dims);
  for (guint i = 0; i < 12; i++)
    *(guint8 *) zelk_array_get_element_pointer (array, i) = (guint8) (i * 10);
  map = zelk_xform_gain_map_new_from_array (array);
  ZT_CHECK (map != NULL);
  ZT_EQ_UINT (*zelk_xform_gain_map_get_val_ptr (map, 2, 1), 60);
  ZT_CHECK (zelk_xform_gain_map_get_dimensions (map, &w, &h));
  ZT_EQ_UINT (w, 4);
  ZT_EQ_UINT (h, 3);
  zelk_xform_gain_map_free (map);
  zelk_xform_gain_map_free (NULL);
}

static void
test_size_constructors (void)
{
  static const struct {
    guint w, h;
  } zero[] = { { 0, 5 }, { 5, 0 } };
  /* Zero width or zero height is refused by the assertion in new_array, for both kinds of map. */
  for (gsize i = 0; i < G_N_ELEMENTS (zero); i++) {
    ZT_CHECK (zelk_xform_gain_map_new (zero[i].w, zero[i].h) == NULL);
    ZT_GLIB_LOG_IS ("CRITICAL new_array: assertion 'ZELK_DOUBLE_PTR_CHECK(img) && width && height' failed\n");
    ZT_CHECK (zelk_xform_dist_map_new (zero[i].w, zero[i].h) == NULL);
    ZT_GLIB_LOG_IS ("CRITICAL new_array: assertion 'ZELK_DOUBLE_PTR_CHECK(img) && width && height' failed\n");
  }
  /* More elements than an array holds: no map, no crash. */
  ZT_CHECK (zelk_xform_dist_map_new (65536, 65536) == NULL);
  ZT_CHECK (zelk_xform_gain_map_new (G_MAXUINT, 2) == NULL);
  g_free (zt_take_glib_log ());
}

static void
test_identity_limits (void)
{
  /* 32768 columns still have a coding (0..32767); more do not. */
  ZelkXformDistMap *map = zelk_xform_dist_map_new (32768, 1);
  ZT_CHECK (zelk_xform_dist_map_set_identity (map));
  gdouble x = 0;
  ZT_CHECK (zelk_xform_get_dist_to_doubles (map, 32767, 0, &x, NULL));
  ZT_CHECK (x == 32767);
  zelk_xform_dist_map_free (map);
  map = zelk_xform_dist_map_new (32769, 1);
  ZT_CHECK (!zelk_xform_dist_map_set_identity (map));
  zelk_xform_dist_map_free (map);
}

static void
test_guards (void)
{
  /* For get_array_ref and get_dimensions only the assertion text is checked, not the function
     named in the line. */
  static const char *const map_guard = "assertion 'map' failed\n";
  ZT_CHECK (zelk_xform_gain_map_new_from_array (NULL) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_gain_map_new_from_array: assertion 'arr' failed\n");
  ZT_CHECK (zelk_xform_dist_map_new_from_array (NULL) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_map_new_from_array: assertion 'arr' failed\n");
  ZT_CHECK (!zelk_xform_gain_map_set_identity (NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_gain_map_set_identity: assertion 'map && map->array' failed\n");
  ZT_CHECK (!zelk_xform_dist_map_set_identity (NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_map_set_identity: assertion 'map' failed\n");
  ZT_CHECK (!zelk_xform_dist_from_doubles (NULL, 1, 1));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_from_doubles: assertion 'ptr' failed\n");
  ZT_CHECK (!zelk_xform_dist_to_doubles (NULL, NULL, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_to_doubles: assertion 'ptr' failed\n");
  ZT_CHECK (zelk_xform_gain_map_get_array_ref (NULL) == NULL);
  gchar *log = zt_take_glib_log ();
  ZT_CONTAINS (log, map_guard);
  g_free (log);
  ZT_CHECK (!zelk_xform_dist_map_get_dimensions (NULL, NULL, NULL));
  log = zt_take_glib_log ();
  ZT_CONTAINS (log, map_guard);
  g_free (log);
}

/* The table ends with an all-NULL row. */
const ZtCase zt_cases[] = {
  { "XformMaps", "Decode", test_decode },
  { "XformMaps", "Encode", test_encode },
  { "XformMaps", "DistMap", test_dist_map },
  { "XformMaps", "Validation", test_validation },
  { "XformMaps", "GainMap", test_gain_map },
  { "XformMaps", "SizeConstructors", test_size_constructors },
  { "XformMaps", "IdentityLimits", test_identity_limits },
  { "XformMaps", "Guards", test_guards },
  { NULL, NULL, NULL },
};
