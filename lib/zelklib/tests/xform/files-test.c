/* Error maps and their colour image, and maps stored in array files. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <glib/gstdio.h>
#include <zelk/zelk-array-ops.h>
#include <zelk/zelk-core.h>
#include <zelk/zelk-io.h>
#include <zelk/zelk-xform.h>

#include "ztest.h"

/* The directory is created on the first call and kept in the static, so every scratch file of the
   run shares it. Each call returns a new path, which the caller frees. */
static gchar *
scratch_path (const char *name)
{
  static gchar *dir;
  if (!dir)
    dir = g_dir_make_tmp ("xform-files-XXXXXX", NULL);
  return g_build_filename (dir, name, NULL);
}

/* The pixels of a written PAM image: width x height RGB triples after its header. */
static guint8 *
read_pam (const char *path, guint width, guint height)
{
  gchar *contents = NULL;
  gsize len = 0;
  /* The file must hold exactly the header rebuilt from width and height, followed by three bytes
     per pixel. For example, a 14 x 1 image has 42 bytes after the header. */
  ZT_CHECK (g_file_get_contents (path, &contents, &len, NULL));
  gchar *header =
      g_strdup_printf ("P7\nWIDTH %u\nHEIGHT %u\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", width, height);
  const gsize hlen = strlen (header);
  ZT_CHECK (len == hlen + (gsize) width * height * 3);
  ZT_EQ_MEM (contents, header, hlen);
  /* The pixels are copied out so the whole file buffer can be freed. The caller owns the copy. */
  guint8 *pixels = g_memdup2 (contents + hlen, (gsize) width * height * 3);
  g_free (header);
  g_free (contents);
  return pixels;
}

/* set_flags replaces every flag of the element rather than adding to them. */
static void
set_flags (ZelkXformErrorMap *map, guint index, guint32 flags)
{
  zelk_xform_error_map_pix (map, index)->flags = flags;
}

/* COMPARE is ORed in, so any flags already set are kept. g_value_init requires an unset GValue,
   which holds for a fresh map, so each index gets at most one compare value here. */
static void
set_compare_uint (ZelkXformErrorMap *map, guint index, guint value)
{
  ZelkXformErrorVal *val = zelk_xform_error_map_pix (map, index);
  val->flags |= ZELK_XFORM_ERROR_COMPARE;
  g_value_init (&val->value, G_TYPE_UINT);
  g_value_set_uint (&val->value, value);
}

static void
set_compare_double (ZelkXformErrorMap *map, guint index, gdouble value)
{
  ZelkXformErrorVal *val = zelk_xform_error_map_pix (map, index);
  val->flags |= ZELK_XFORM_ERROR_COMPARE;
  g_value_init (&val->value, G_TYPE_DOUBLE);
  g_value_set_double (&val->value, value);
}

/* The 8-byte array only supplies the shape. It is released once the map exists. */
static ZelkXformErrorMap *
error_map (guint width, guint height)
{
  ZelkArray *shape = zelk_array_new (8);
  zelk_array_set_2d_dims (shape, width, height);
  ZelkXformErrorMap *map = zelk_xform_error_map_new_from_array (shape);
  zelk_array_unref (shape);
  return map;
}

static void
test_error_map_shape (void)
{
  /* A 5 x 4 map has 20 elements, each starting with no flags and an unset value. */
  ZelkXformErrorMap *map = error_map (5, 4);
  ZT_CHECK (map != NULL);
  ZT_EQ_UINT (map->width, 5);
  ZT_EQ_UINT (map->height, 4);
  ZT_EQ_UINT (map->size, 20);
  for (guint i = 0; i < map->size; i++) {
    ZelkXformErrorVal *val = zelk_xform_error_map_pix (map, i);
    ZT_EQ_UINT (val->flags, 0);
    ZT_CHECK (!G_IS_VALUE (&val->value));
  }
  /* Elements are laid out row by row, at y * width + x: (4, 3) is 3 * 5 + 4 = 19, and (1, 2) is 2
     * 5 + 1 = 11. */
  ZT_EQ_PTR (zelk_xform_error_map_2d_pix (map, 4, 3), zelk_xform_error_map_pix (map, 19));
  ZT_EQ_PTR (zelk_xform_error_map_2d_pix (map, 1, 2), zelk_xform_error_map_pix (map, 11));

  zt_debug_begin ();
  /* x equal to the width, y equal to the height, and an index equal to the size are each out of
     range. Each returns NULL and logs a warning naming the position and the map size. */
  ZT_CHECK (zelk_xform_error_map_2d_pix (map, 5, 0) == NULL);
  ZT_CHECK (zelk_xform_error_map_2d_pix (map, 0, 4) == NULL);
  ZT_CHECK (zelk_xform_error_map_pix (map, 20) == NULL);
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "WARNING zelk_xform_error_map_2d_pix: Invalid position (5,0) for error map of size (5,4)\n"
                  "WARNING zelk_xform_error_map_2d_pix: Invalid position (0,4) for error map of size (5,4)\n"
                  "WARNING zelk_xform_error_map_pix: Invalid position (20) for error map of size (20)\n");
  g_free (log);
  /* A NULL map returns NULL from both accessors. */
  ZT_CHECK (zelk_xform_error_map_pix (NULL, 0) == NULL);
  ZT_CHECK (zelk_xform_error_map_2d_pix (NULL, 0, 0) == NULL);

  /* Validation against other arrays. */
  ZelkArray *same = zelk_array_new (1), *other = zelk_array_new (1);
  zelk_array_set_2d_dims (same, 5, 4);
  zelk_array_set_2d_dims (other, 4, 5);
  ZT_EQ_PTR (zelk_xform_error_map_validate (map, same), map);
  ZT_EQ_PTR (zelk_xform_error_map_validate (map, NULL), map);
  ZT_CHECK (zelk_xform_error_map_validate (NULL, same) == NULL);
  zt_debug_begin ();
  ZT_CHECK (zelk_xform_error_map_validate (map, other) == NULL);
  log = zt_debug_end ();
  ZT_EQ_STR (log, "ERROR zelk_xform_error_map_validate: Validation error: array (4,5) does not fit error map "
                  "(5,4)\n");
  g_free (log);
  zelk_array_unref (same);
  zelk_array_unref (other);

  /* Values set on the map are unset with its array, by whoever drops the last reference. */
  set_compare_double (map, 3, 2.5);
  ZelkArray *array = zelk_xform_error_get_array (map);
  zelk_xform_error_map_free (map);
  ZT_CHECK (G_IS_VALUE (&((ZelkXformErrorVal *) zelk_array_get_element_pointer (array, 3))->value));
  zelk_array_unref (array);
  zelk_xform_error_map_free (NULL);

  /* No width or no height, no map: the core has no empty dimension, so a flat array stands
   * for one without rows of any width. */
  static const guint flat[] = { 5 };
  /* A one-dimensional array of 5 has no width-by-height shape and is refused with a warning. */
  ZelkArray *empty = zelk_array_new (1);
  zelk_array_resize_and_set_dims (empty, 1, (guint *) flat);
  zt_debug_begin ();
  ZT_CHECK (zelk_xform_error_map_new_from_array (empty) == NULL);
  log = zt_debug_end ();
  ZT_EQ_STR (log,
             "WARNING zelk_xform_error_map_new_from_array: Trying to create error map from invalid array\n");
  g_free (log);
  zelk_array_unref (empty);
  ZT_CHECK (zelk_xform_error_map_new_from_array (NULL) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_error_map_new_from_array: assertion 'array' failed\n");
  /* get_array also guards against a NULL map. */
  ZT_CHECK (zelk_xform_error_get_array (NULL) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_error_get_array: assertion 'map' failed\n");
}

static void
test_colours (void)
{
  /* Each case becomes one pixel of an n x 1 map. When several flags are set, one flag decides the
     colour: CROP beats LINE_SKIP and GENERIC, LINE_SKIP beats MAX_VALID_REGION and the unknown bit
     64, CLAMPED beats COMPARE and MAX_VALID_REGION, and COMPARE beats GENERIC. An element with no
     flags has its own colour. 64 on its own takes GENERIC's colour. */
  static const struct {
    guint32 flags;
    guint8 rgb[3];
  } cases[] = {
    { 0, { 255, 255, 255 } },
    { ZELK_XFORM_ERROR_GENERIC, { 255, 0, 0 } },
    { ZELK_XFORM_ERROR_CLAMPED, { 34, 139, 34 } },
    { ZELK_XFORM_ERROR_CLAMPED | ZELK_XFORM_ERROR_COMPARE, { 34, 139, 34 } },
    { ZELK_XFORM_ERROR_CLAMPED | ZELK_XFORM_ERROR_MAX_VALID_REGION, { 34, 139, 34 } },
    { ZELK_XFORM_ERROR_LINE_SKIP, { 30, 144, 255 } },
    { ZELK_XFORM_ERROR_LINE_SKIP | ZELK_XFORM_ERROR_MAX_VALID_REGION, { 30, 144, 255 } },
    { ZELK_XFORM_ERROR_CROP, { 255, 255, 51 } },
    { ZELK_XFORM_ERROR_CROP | ZELK_XFORM_ERROR_LINE_SKIP, { 255, 255, 51 } },
    { ZELK_XFORM_ERROR_CROP | ZELK_XFORM_ERROR_GENERIC, { 255, 255, 51 } },
    /* A compare flag without a value is drawn unscaled. */
    { ZELK_XFORM_ERROR_COMPARE, { 102, 102, 255 } },
    { ZELK_XFORM_ERROR_COMPARE | ZELK_XFORM_ERROR_GENERIC, { 102, 102, 255 } },
    { 64, { 255, 0, 0 } },
    { 64 | ZELK_XFORM_ERROR_LINE_SKIP, { 30, 144, 255 } },
  };
  const guint n = G_N_ELEMENTS (cases);
  ZelkXformErrorMap *map = error_map (n, 1);
  for (guint i = 0; i < n; i++)
    set_flags (map, i, cases[i].flags);
  gchar *path = scratch_path ("colours.pam");
  GError *error = NULL;
  zt_debug_begin ();
  /* With no compare values present, the logged scale is 1. The exact log allows only one warning
     about 64: in its second case LINE_SKIP decides the colour, so 64 is never examined there. */
  ZT_CHECK (zelk_xform_error_map_gen_ppm (map, path, &error, 0));
  gchar *log = zt_debug_end ();
  ZT_CHECK (error == NULL);
  ZT_EQ_STR (log, "DEBUG draw_error_pam: maxgradiant: 1.000000\n"
                  "WARNING extract_highest_flag: Unahndled mask value 64, returning generic error\n");
  g_free (log);
  guint8 *pixels = read_pam (path, n, 1);
  /* Pixel i starts at byte 3 * i of the image data. */
  for (guint i = 0; i < n; i++)
    ZT_EQ_MEM (pixels + 3 * i, cases[i].rgb, 3);
  g_free (pixels);
  g_free (path);
  zelk_xform_error_map_free (map);
}

static void
test_compare_scaling (void)
{
  /* Pixels: uint 2, double 4, uint 8, double 0, double 12 (above an explicit maximum). */
  ZelkXformErrorMap *map = error_map (5, 1);
  /* uint and double values are scaled together, so the largest of them, the uint 8, sets the
     scale. */
  set_compare_uint (map, 0, 2);
  set_compare_double (map, 1, 4.0);
  set_compare_uint (map, 2, 8);
  set_compare_double (map, 3, 0.0);
  gchar *path = scratch_path ("scaled.pam");

  zt_debug_begin ();
  ZT_CHECK (zelk_xform_error_map_gen_ppm (map, path, NULL, 0));
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "DEBUG draw_error_pam: maxgradiant: 8.000000\n");
  g_free (log);
  guint8 *pixels = read_pam (path, 5, 1);
  /* Each value scales the compare colour 102, 102, 255 by value / 8, dropping any fraction. For
     example, 2 gives 25, 25, 63, and 4 gives 51, 51, 127. The double 0 gives black. Pixel 4 has no
     flags yet and keeps the no-flag colour. */
  static const guint8 expected[] = { 25, 25, 63, 51, 51, 127, 102, 102, 255, 0, 0, 0, 255, 255, 255 };
  ZT_EQ_MEM (pixels, expected, sizeof expected);
  g_free (pixels);

  /* Pixel 4 is set only now, so that the first image's scale comes from the values already
     present. */
  set_compare_double (map, 4, 12.0);
  zt_debug_begin ();
  /* An explicit maximum of 10 replaces the largest value as the scale. For example, 8 becomes 81,
     81, 204. The 12 above the maximum is drawn at full colour. */
  ZT_CHECK (zelk_xform_error_map_gen_ppm (map, path, NULL, 10.0f));
  log = zt_debug_end ();
  ZT_EQ_STR (log, "DEBUG draw_error_pam: maxgradiant: 10.000000\n");
  g_free (log);
  pixels = read_pam (path, 5, 1);
  static const guint8 explicit_max[] = { 20, 20, 51, 40, 40, 102, 81, 81, 204, 0, 0, 0, 102, 102, 255 };
  ZT_EQ_MEM (pixels, explicit_max, sizeof explicit_max);
  g_free (pixels);
  g_free (path);
  zelk_xform_error_map_free (map);
}

static void
test_ppm_errors (void)
{
  GError *error = NULL;
  /* A NULL map raises a critical and also fills the GError, in the core domain with code 0. */
  ZT_CHECK (!zelk_xform_error_map_gen_ppm (NULL, "/tmp/x.pam", &error, 0));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_error_map_gen_ppm: assertion 'map != NULL' failed\n");
  ZT_CHECK (g_error_matches (error, ZELK_CORE_ERROR, 0));
  ZT_EQ_STR (error->message, "Pointer parameters not set");
  g_clear_error (&error);

  /* The io library's error comes through. */
  ZelkXformErrorMap *map = error_map (2, 2);
  /* An unwritable path fails, and the GError from the io library is passed to the caller
     unchanged. */
  ZT_CHECK (!zelk_xform_error_map_gen_ppm (map, "/nonexistent/dir/x.pam", &error, 0));
  ZT_CHECK (error != NULL && error->domain == ZELK_IO_ERROR);
  g_clear_error (&error);
  zelk_xform_error_map_free (map);
  ZT_EQ_STR (g_quark_to_string (zelk_xform_error_quark ()), "zelk-xform-error-quark");
}

static ZelkXformDistMap *
sample_dist_map (void)
{
  /* Element (3, 2) holds the values 10.25 and -1, which lie outside the 7 x 5 map. The byte
     comparison after the round trip shows that files store them as written. */
  ZelkXformDistMap *map = zelk_xform_dist_map_new (7, 5);
  zelk_xform_dist_map_set_identity (map);
  zelk_xform_set_dist_from_doubles (map, 3, 2, 10.25, -1);
  return map;
}

static void
test_map_files (void)
{
  gchar *gain_path = scratch_path ("gain.map"), *dist_path = scratch_path ("dist.map");
  GError *error = NULL;

  /* The gain map has one-byte elements. i * 7 tops out at 23 * 7 = 161, so every value fits. */
  ZelkXformGainMap *gain = zelk_xform_gain_map_new (6, 4);
  for (guint i = 0; i < 24; i++)
    *(guint8 *) zelk_array_get_element_pointer (gain->array, i) = (guint8) (i * 7);
  ZT_CHECK (zelk_xform_write_gain_to_file (gain_path, gain, &error));
  ZelkXformGainMap *gain_back = NULL;
  /* The reader allocates the map and stores it through the out pointer. */
  ZT_CHECK (zelk_xform_read_gain_from_file (gain_path, &gain_back, &error));
  ZT_CHECK (error == NULL);
  guint w = 0, h = 0;
  zelk_xform_gain_map_get_dimensions (gain_back, &w, &h);
  ZT_EQ_UINT (w, 6);
  ZT_EQ_UINT (h, 4);
  ZT_EQ_MEM (zelk_array_get_data (gain_back->array), zelk_array_get_data (gain->array), 24);

  ZelkXformDistMap *dist = sample_dist_map ();
  ZT_CHECK (zelk_xform_write_dist_to_file (dist_path, dist, &error));
  ZelkXformDistMap *dist_back = NULL;
  ZT_CHECK (zelk_xform_read_dist_from_file (dist_path, &dist_back, &error));
  zelk_xform_dist_map_get_dimensions (dist_back, &w, &h);
  ZT_EQ_UINT (w, 7);
  ZT_EQ_UINT (h, 5);
  /* 7 x 5 elements of 8 bytes each make 280 bytes. */
  ZT_EQ_MEM (zelk_array_get_data (dist_back->array), zelk_array_get_data (dist->array), 7 * 5 * 8);

  /* The stream form writes the same record. */
  gchar *stream_path = scratch_path ("stream.map");
  /* Writing to an open stream must give the same bytes as writing to a path. */
  FILE *stream = fopen (stream_path, "wb");
  ZT_CHECK (zelk_xform_write_dist_to_stream (stream, dist, &error));
  fclose (stream);
  gchar *a = NULL, *b = NULL;
  gsize alen = 0, blen = 0;
  g_file_get_contents (stream_path, &a, &alen, NULL);
  g_file_get_contents (dist_path, &b, &blen, NULL);
  ZT_EQ_UINT (alen, blen);
  ZT_EQ_MEM (a, b, alen);
  g_free (a);
  g_free (b);
  /* The stream file is reused for a gain map, and the path reader reads it back, so the stream
     writer's gain output is readable too. */
  stream = fopen (stream_path, "wb");
  ZT_CHECK (zelk_xform_write_gain_to_stream (stream, gain, &error));
  fclose (stream);
  zelk_xform_gain_map_free (gain_back);
  gain_back = NULL;
  ZT_CHECK (zelk_xform_read_gain_from_file (stream_path, &gain_back, &error));
  ZT_EQ_MEM (zelk_array_get_data (gain_back->array), zelk_array_get_data (gain->array), 24);

  /* One kind read as the other: refused, with no map. */
  ZelkXformDistMap *wrong = (ZelkXformDistMap *) 0x1;
  /* A gain file, with 1-byte elements, is refused when read as a distortion map, with an io-domain
     GError. */
  ZT_CHECK (!zelk_xform_read_dist_from_file (gain_path, &wrong, &error));
  ZT_CHECK (wrong == NULL);
  ZT_CHECK (error != NULL && error->domain == ZELK_IO_ERROR);
  g_clear_error (&error);

  /* Same element size, wrong identifier: the identifier error names both. */
  ZelkArray *dist_array = zelk_xform_dist_map_get_array_ref (dist);
  ZT_CHECK (zelk_io_array_write_to_file (dist_path, "ZELK_XFORM_GAIN_MAP", dist_array, NULL, NULL));
  ZT_CHECK (!zelk_xform_read_dist_from_file (dist_path, &wrong, &error));
  ZT_CHECK (g_error_matches (error, ZELK_IO_ERROR, 0));
  ZT_EQ_STR (error->message, "Incorrect distortion identifier. Expecting 'ZELK_XFORM_DISTORTION_MAP', got "
                             "'ZELK_XFORM_GAIN_MAP'");
  g_clear_error (&error);
  ZelkArray *gain_array = zelk_xform_gain_map_get_array_ref (gain);
  /* "ZELK_XFORM_GAIN" is a shortened form of the expected identifier and is refused. The next case
     shows that the file's identifier has to begin with the expected one. */
  ZT_CHECK (zelk_io_array_write_to_file (gain_path, "ZELK_XFORM_GAIN", gain_array, NULL, NULL));
  ZelkXformGainMap *wrong_gain = NULL;
  ZT_CHECK (!zelk_xform_read_gain_from_file (gain_path, &wrong_gain, &error));
  ZT_EQ_STR (error->message,
             "Incorrect gain map identifier. Expecting 'ZELK_XFORM_GAIN_MAP', got 'ZELK_XFORM_GAIN'");
  g_clear_error (&error);

  /* A longer identifier that starts with the expected one is accepted. */
  ZT_CHECK (zelk_io_array_write_to_file (dist_path, "ZELK_XFORM_DISTORTION_MAP_V2", dist_array, NULL, NULL));
  ZelkXformDistMap *longer = NULL;
  ZT_CHECK (zelk_xform_read_dist_from_file (dist_path, &longer, &error));
  zelk_xform_dist_map_free (longer);

  /* A stored array the map kind refuses: FALSE, the constructor's message, no GError. */
  static const guint dims3[] = { 2, 3, 1 };
  /* A 2 x 3 x 1 array of 8-byte elements holds 48 bytes, all zeroed. The map constructor refuses
     three dimensions, so the read fails with log lines only: the out pointer is NULL and the
     GError stays unset. */
  ZelkArray *three = zelk_array_new (8);
  zelk_array_resize_and_set_dims (three, 3, (guint *) dims3);
  memset (zelk_array_get_data (three), 0, 48);
  ZT_CHECK (zelk_io_array_write_to_file (dist_path, "ZELK_XFORM_DISTORTION_MAP", three, NULL, NULL));
  zt_debug_begin ();
  ZT_CHECK (!zelk_xform_read_dist_from_file (dist_path, &longer, &error));
  gchar *log = zt_debug_end ();
  ZT_CHECK (longer == NULL && error == NULL);
  ZT_EQ_STR (log, "ERROR zelk_xform_dist_map_validate_array: Unsupported number of dimensions 3, expected 2\n"
                  "ERROR zelk_xform_read_dist_from_file: failed to create dist map\n");
  g_free (log);
  zelk_array_unref (three);

  /* Truncated files and missing ones: a GError, never a crash. */
  ZT_CHECK (zelk_xform_write_dist_to_file (dist_path, dist, NULL));
  gchar *contents = NULL;
  gsize len = 0;
  g_file_get_contents (dist_path, &contents, &len, NULL);
  for (gsize cut = 0; cut < len; cut += 7) {
    g_file_set_contents (dist_path, contents, (gssize) cut, NULL);
    ZelkXformDistMap *cutmap = NULL;
    ZT_CHECK (!zelk_xform_read_dist_from_file (dist_path, &cutmap, &error));
    ZT_CHECK (cutmap == NULL && error != NULL);
    g_clear_error (&error);
  }
  g_free (contents);
  /* A file that does not exist also gives a GError. */
  ZT_CHECK (!zelk_xform_read_gain_from_file ("/nonexistent/gain.map", &wrong_gain, &error));
  ZT_CHECK (error != NULL);
  g_clear_error (&error);

  /* Writers' guards. */
  ZT_CHECK (!zelk_xform_write_gain_to_file (NULL, gain, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_write_gain_to_file: assertion 'fileloc && map' failed\n");
  ZT_CHECK (!zelk_xform_write_dist_to_stream (NULL, dist, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_write_dist_to_stream: assertion 'stream && map' failed\n");

  /* The references from the two get_array_ref calls are dropped before the maps themselves are
     freed. */
  zelk_array_unref (dist_array);
  zelk_array_unref (gain_array);
  zelk_xform_gain_map_free (gain);
  zelk_xform_gain_map_free (gain_back);
  zelk_xform_dist_map_free (dist);
  zelk_xform_dist_map_free (dist_back);
  g_free (gain_path);
  g_free (dist_path);
  g_free (stream_path);
}

/* The lines of reading map files, each under the function callers know: a stored array the
 * map kind refuses, in the file that the row's data names. */
static void
row_read_gain (gpointer fixture)
{
  /* The fixture is the path returned by refused_file. The read must fail with no map and no
     GError, leaving only the logged lines. */
  ZelkXformGainMap *map = NULL;
  GError *error = NULL;
  ZT_CHECK (!zelk_xform_read_gain_from_file (fixture, &map, &error));
  ZT_CHECK (map == NULL && error == NULL);
}

static void
row_read_dist (gpointer fixture)
{
  ZelkXformDistMap *map = NULL;
  GError *error = NULL;
  ZT_CHECK (!zelk_xform_read_dist_from_file (fixture, &map, &error));
  ZT_CHECK (map == NULL && error == NULL);
}

/* A (2, 3, 2) array of 8 or 1-byte zeros under the identifier of the row's kind. */
static gpointer
refused_file (const ZtLogRow *row)
{
  /* The kind of map is told apart by which call the row runs. */
  const gboolean dist = row->call == row_read_dist;
  /* A 2 x 3 x 2 array has 12 elements, 96 bytes with 8-byte elements or 12 bytes with 1-byte ones.
     It is zeroed to its full size. */
  static const guint dims[] = { 2, 3, 2 };
  ZelkArray *array = zelk_array_new (dist ? 8 : 1);
  zelk_array_resize_and_set_dims (array, 3, (guint *) dims);
  memset (zelk_array_get_data (array), 0, zelk_array_get_max_size (array));
  gchar *path = scratch_path ("refused");
  /* The file carries its own kind's identifier, so the only thing that refuses it is the map
     constructor's check of the array. */
  ZT_CHECK (zelk_io_array_write_to_file (
      path, dist ? ZELK_XFORM_DIST_MAP_IDENTIFIER : ZELK_XFORM_GAIN_MAP_IDENTIFIER, array, NULL, NULL));
  zelk_array_unref (array);
  return path;
}

static void
remove_file (gpointer path)
{
  /* The file is removed before its path string is freed. */
  g_remove (path);
  g_free (path);
}

static void
test_log_names (void)
{
  /* Each kind has two rows: one for the reader's own line, and one for the message of the
     constructor that refused the array. */
  static const ZtLogRow rows[] = {
    { "gain", row_read_gain, "ERROR", "zelk_xform_read_gain_from_file", "failed to create gain map", FALSE,
      NULL },
    { "gain", row_read_gain, "ERROR", "zelk_xform_gain_map_validate_array", "Expected array of depth 1",
      FALSE, NULL },
    { "dist", row_read_dist, "ERROR", "zelk_xform_read_dist_from_file", "failed to create dist map", FALSE,
      NULL },
    { "dist", row_read_dist, "ERROR", "zelk_xform_dist_map_validate_array",
      "Unsupported number of dimensions 3, expected 2", FALSE, NULL },
  };
  ZT_CHECK_LOG_ROWS (rows, refused_file, remove_file);
}

/* The NULL row ends the table. */
const ZtCase zt_cases[] = {
  { "XformErrorMap", "Shape", test_error_map_shape },
  { "XformErrorMap", "Colours", test_colours },
  { "XformErrorMap", "CompareScaling", test_compare_scaling },
  { "XformErrorMap", "ImageErrors", test_ppm_errors },
  { "XformFiles", "MapFiles", test_map_files },
  { "XformFiles", "LogNames", test_log_names },
  { NULL, NULL, NULL },
};
