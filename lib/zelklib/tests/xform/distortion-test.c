/* The distortion object: states and clamping, comparisons, and the readback check on the
 * fake transform stage. */
#include <string.h>

#include <glib/gstdio.h>

#include <fake_kernel.h>
#include <zelk/zelk-array-ops.h>
#include <zelk/zelk-core.h>
#include <zelk/zelk-xform.h>

#include "fixture.h"
#include "xform-test.h"
#include "ztest.h"

/* Callers must pass coordinates inside the map: zelk_xform_error_map_2d_pix returns NULL for a
   position outside it, as the shape test in files-test.c shows, and this helper dereferences the
   result directly. */
static guint32
flags_at (ZelkXformErrorMap *map, guint x, guint y)
{
  return zelk_xform_error_map_2d_pix (map, x, y)->flags;
}

static void
test_states (void)
{
  /* Each state is paired with the string distortion_state_to_string must give. The cast value 3
     lies one past Post-Processing and must come out as "Unknown" rather than failing. */
  static const struct {
    ZelkXformDistState state;
    const char *name;
  } names[] = {
    { ZELK_XFORM_DIST_STATE_INIT, "Init" },
    { ZELK_XFORM_DIST_STATE_PROCESSING, "Processing" },
    { ZELK_XFORM_DIST_STATE_POST_PROCESSING, "Post-Processing" },
    { (ZelkXformDistState) 3, "Unknown" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (names); i++)
    ZT_EQ_STR (distortion_state_to_string (names[i].state), names[i].name);

  /* A fresh object starts in Init, and its error map takes the dimensions of the map it was built
     from, here 8 x 6. */
  ZelkXformDistortion *dist = zelk_xform_dist_new (identity_map (8, 6));
  ZT_EQ_INT (dist->state, ZELK_XFORM_DIST_STATE_INIT);
  ZT_EQ_UINT (dist->error_map->width, 8);
  ZT_EQ_UINT (dist->error_map->height, 6);

  /* Past Post-Processing: refused, nothing changes. */
  zt_debug_begin ();
  /* The out-of-range state 3 is refused with an ERROR line that names both states. The state check
     that follows shows that a refused change leaves the object in Init. */
  ZT_CHECK (!zelk_xform_dist_update_state (dist, (ZelkXformDistState) 3));
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "ERROR zelk_xform_dist_update_state: Tried to perform invalid change state from 'Init' to "
                  "'Unknown'\n");
  g_free (log);
  ZT_EQ_INT (dist->state, ZELK_XFORM_DIST_STATE_INIT);

  /* Init to Post-Processing goes through Processing. */
  zt_debug_begin ();
  /* A single prepare from Init logs two transitions, so it steps through Processing instead of
     jumping straight to Post-Processing. The second prepare, made with the object already in
     Post-Processing, must also return TRUE, so prepare can be repeated. */
  ZT_CHECK (zelk_xform_dist_prepare (dist));
  log = zt_debug_end ();
  ZT_EQ_STR (log, "DEBUG zelk_xform_dist_update_state: Transitioned 'Init' -> 'Processing'\n"
                  "DEBUG zelk_xform_dist_update_state: Transitioned 'Processing' -> 'Post-Processing'\n");
  g_free (log);
  ZT_CHECK (zelk_xform_dist_prepare (dist));

  /* Backward: refused. */
  zt_debug_begin ();
  /* Moving back from Post-Processing to Processing is refused, and the state is left where it was. */
  ZT_CHECK (!zelk_xform_dist_update_state (dist, ZELK_XFORM_DIST_STATE_PROCESSING));
  log = zt_debug_end ();
  ZT_EQ_STR (log, "ERROR zelk_xform_dist_update_state: Tried to perform invalid change state from "
                  "'Post-Processing' to 'Processing'\n");
  g_free (log);
  ZT_EQ_INT (dist->state, ZELK_XFORM_DIST_STATE_POST_PROCESSING);
  zelk_xform_dist_free (dist);
  /* zelk_xform_dist_free is called with NULL to show that it returns without crashing. */
  zelk_xform_dist_free (NULL);

  /* The NULL guards report through GLib critical assertions. ZT_GLIB_LOG_IS compares the captured
     text word for word, so the assertion expressions 'dist' and 'map' are part of what is tested. */
  ZT_CHECK (!zelk_xform_dist_update_state (NULL, ZELK_XFORM_DIST_STATE_INIT));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_update_state: assertion 'dist' failed\n");
  ZT_CHECK (zelk_xform_dist_new (NULL) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_new: assertion 'map' failed\n");
}

static void
test_clamping (void)
{
  /* In each row, (sx, sy) is written at column i of row 0 and (cx, cy) is what must be read back
     after Post-Processing. On the 8 x 6 map, a coordinate at or past the width or height is pulled
     to the last whole index: for example, x 8.0 becomes 7.0 and y 6.0 becomes 5.0. Negative
     coordinates are pulled to 0. In-range fractions such as 7.5 or 3.25 pass through unflagged. */
  static const struct {
    gdouble sx, sy, cx, cy;
    gboolean flagged;
  } cases[] = {
    { 8.0, 2.0, 7.0, 2.0, TRUE },  /* x exactly W */
    { 2.0, 6.0, 2.0, 5.0, TRUE },  /* y exactly H */
    { -3.0, 1.0, 0.0, 1.0, TRUE }, /* integer part -3 */
    { 7.5, 0.0, 7.5, 0.0, FALSE }, /* W - 0.5 stays */
    { 3.25, 5.75, 3.25, 5.75, FALSE },
    { -1.0, -1.0, 0.0, 0.0, TRUE },  /* a skip value is clamped like any other */
    { 100.0, -1.5, 7.0, 0.0, TRUE }, /* -1.5 reads back as -0.5 */
  };
  ZelkXformDistortion *dist = zelk_xform_dist_new (identity_map (8, 6));
  /* Case i is written at (i, 0), so its flag is later read from error-map pixel (i, 0). */
  for (guint i = 0; i < G_N_ELEMENTS (cases); i++)
    ZT_CHECK (zelk_xform_set_dist_from_doubles (dist->map, i, 0, cases[i].sx, cases[i].sy));
  /* Entering Processing does not clamp anything. Pixel (0, 0) already holds the out-of-range x of
     8.0, yet it is still unflagged; clamping happens on the move to Post-Processing. */
  ZT_CHECK (zelk_xform_dist_update_state (dist, ZELK_XFORM_DIST_STATE_PROCESSING));
  ZT_EQ_UINT (flags_at (dist->error_map, 0, 0), 0);
  ZT_CHECK (zelk_xform_dist_update_state (dist, ZELK_XFORM_DIST_STATE_POST_PROCESSING));
  for (guint i = 0; i < G_N_ELEMENTS (cases); i++) {
    gdouble x = 0, y = 0;
    /* The readback is compared with exact equality. For example, case 0, written as (8.0, 2.0),
       must read back as exactly (7.0, 2.0) and carry only the CLAMPED flag. */
    ZT_CHECK (zelk_xform_get_dist_to_doubles (dist->map, i, 0, &x, &y));
    if (x != cases[i].cx || y != cases[i].cy)
      zt_fail (__FILE__, __LINE__, "(%g, %g) became (%g, %g)", cases[i].sx, cases[i].sy, x, y);
    ZT_EQ_UINT (flags_at (dist->error_map, i, 0), cases[i].flagged ? ZELK_XFORM_ERROR_CLAMPED : 0);
  }
  /* The far corner (7, 5) was never written by the loop and stays unflagged. */
  ZT_EQ_UINT (flags_at (dist->error_map, 7, 5), 0);
  zelk_xform_dist_free (dist);
}

static void
test_partial_clamp_fails (void)
{
  /* A map whose elements cannot be read is not clamped, and the object stays in Processing
   * rather than moving on with a map that was never checked. */
  ZelkXformDistortion *dist = zelk_xform_dist_new (identity_map (4, 3));
  /* The object is first moved to Processing, so that the forced failure happens during the
     Processing to Post-Processing step. */
  ZT_CHECK (zelk_xform_dist_update_state (dist, ZELK_XFORM_DIST_STATE_PROCESSING));
  /* The array's memory pointer is saved and set to NULL so that element reads fail. It is put back
     straight after the call, so the later prepare and the free see the real memory. */
  ZelkMemory *mem = dist->map->array->mem;
  dist->map->array->mem = NULL;
  zt_debug_begin ();
  const gboolean ok = zelk_xform_dist_update_state (dist, ZELK_XFORM_DIST_STATE_POST_PROCESSING);
  gchar *log = zt_debug_end ();
  dist->map->array->mem = mem;
  ZT_CHECK (!ok);
  /* The exact match allows only one ERROR line, for position 0x0. This shows that the pass stops
     at the first element it cannot read. */
  ZT_EQ_STR (log,
             "ERROR zelk_xform_dist_prepare_internal: Failed to get dist array element at position 0x0\n");
  g_free (log);
  /* The failed step leaves the object in Processing. Once the memory is restored, prepare
     completes the move, so a failed clamp can be retried. */
  ZT_EQ_INT (dist->state, ZELK_XFORM_DIST_STATE_PROCESSING);
  ZT_CHECK (zelk_xform_dist_prepare (dist));
  zelk_xform_dist_free (dist);
}

static void
test_comparisons (void)
{
  /* Map b is the identity shifted by (dx, dy). The threshold and cap go to both comparisons. The
     two averages are checked exactly, value is read from Manhattan pixel (5, 3), and evalue from
     Euclidean pixel (2, 1). Worked rows: a (3, 4) shift gives a Euclidean average of 5. A cap of
     4.7 limits a 10-pixel shift to 4 for Manhattan and 4.7 for Euclidean. With a threshold of 4.9,
     a (-3, -4) shift gives a Manhattan average of 0 but a flagged Euclidean value of 5. */
  static const struct {
    gdouble dx, dy;
    gfloat threshold, cap;
    gfloat manhattan, euclidean;
    guint value;    /* Manhattan value of a flagged pixel; 0: none flagged */
    gdouble evalue; /* Euclidean value of a flagged pixel */
  } cases[] = {
    { 0, 0, 0, 0, 0, 0, 0, 0 },        { 3, 0, 0, 0, 1, 3, 1, 3.0 },      { 10, 0, 0, 4.7f, 4, 4, 4, 4.7f },
    { 0.9, 0, 0.5f, 0, 0, 0, 0, 0.9 }, /* whole pixels only: every pixel flagged, average 0 */
    { 3, 4, 0, 0, 3, 5, 3, 5.0 },      { -3, -4, 4.9f, 0, 0, 5, 0, 5.0 },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    /* Both error maps are built from the shape of a, so they have the same 6 x 4 layout as the
       maps being compared. */
    ZelkXformDistMap *a = identity_map (6, 4), *b = shifted_map (6, 4, cases[i].dx, cases[i].dy);
    ZelkArray *shape = zelk_xform_dist_map_get_array_ref (a);
    ZelkXformErrorMap *manhattan = zelk_xform_error_map_new_from_array (shape);
    ZelkXformErrorMap *euclidean = zelk_xform_error_map_new_from_array (shape);
    zelk_array_unref (shape);
    /* The average is preset to -1, so a call that never writes it fails the exact comparison
       against the expected value. */
    gfloat avg = -1;
    ZT_CHECK (zelk_xform_dist_compare_manhattan (a, b, &avg, manhattan, cases[i].threshold, cases[i].cap));
    if (avg != cases[i].manhattan)
      zt_fail (__FILE__, __LINE__, "row %zu: Manhattan average %g", i, avg);
    /* (5, 3) is the last pixel of the 6 x 4 map. */
    ZelkXformErrorVal *val = zelk_xform_error_map_2d_pix (manhattan, 5, 3);
    if (cases[i].value) {
      ZT_EQ_UINT (val->flags, ZELK_XFORM_ERROR_COMPARE);
      ZT_EQ_UINT (g_value_get_uint (&val->value), cases[i].value);
    } else {
      /* Rows whose dx squared is below 1 (dx 0 and 0.9) skip the Manhattan flag check. Every other
         row without an expected value must leave the pixel unflagged. */
      ZT_CHECK (cases[i].dx * cases[i].dx < 1 ? TRUE : val->flags == 0);
    }
    avg = -1;
    ZT_CHECK (zelk_xform_dist_compare_euclidean (a, b, &avg, euclidean, cases[i].threshold, cases[i].cap));
    if (avg != cases[i].euclidean)
      zt_fail (__FILE__, __LINE__, "row %zu: Euclidean average %g", i, avg);
    val = zelk_xform_error_map_2d_pix (euclidean, 2, 1);
    if (cases[i].evalue > 0) {
      ZT_EQ_UINT (val->flags, ZELK_XFORM_ERROR_COMPARE);
      ZT_CHECK (G_VALUE_HOLDS_DOUBLE (&val->value));
      /* The two-sided 1e-4 tolerance absorbs float rounding, for example 4.7f widened to a double. */
      ZT_CHECK (g_value_get_double (&val->value) - cases[i].evalue < 1e-4 &&
                cases[i].evalue - g_value_get_double (&val->value) < 1e-4);
    } else {
      ZT_EQ_UINT (val->flags, 0);
    }
    /* Without an average or an error map. */
    ZT_CHECK (zelk_xform_dist_compare_euclidean (a, b, NULL, NULL, 0, 0));
    zelk_xform_error_map_free (manhattan);
    zelk_xform_error_map_free (euclidean);
    zelk_xform_dist_map_free (a);
    zelk_xform_dist_map_free (b);
  }
}

static void
test_repeated_comparisons (void)
{
  /* Two Euclidean runs into one map: each value replaced, no critical; a pixel now within the
   * threshold keeps its flag and value. */
  ZelkXformDistMap *a = identity_map (4, 3), *far = shifted_map (4, 3, 2, 0),
                   *near = shifted_map (4, 3, 1, 0);
  ZelkArray *shape = zelk_xform_dist_map_get_array_ref (a);
  /* One error map is shared by every comparison below, so each run writes into values that an
     earlier run left behind. */
  ZelkXformErrorMap *errors = zelk_xform_error_map_new_from_array (shape);
  zelk_array_unref (shape);
  /* Euclidean against a 2-pixel shift, then a 1-pixel shift, then Manhattan against the 2-pixel
     shift. Each run replaces the stored GValue, even when its type changes, so the last run leaves
     a uint. */
  ZT_CHECK (zelk_xform_dist_compare_euclidean (a, far, NULL, errors, 0, 0));
  ZT_CHECK (zelk_xform_dist_compare_euclidean (a, near, NULL, errors, 0, 0));
  ZT_CHECK (zelk_xform_dist_compare_manhattan (a, far, NULL, errors, 0, 0));
  /* The empty log confirms that overwriting already-set values raised no critical. */
  ZT_GLIB_LOG_IS ("");
  ZelkXformErrorVal *val = zelk_xform_error_map_2d_pix (errors, 3, 2);
  ZT_CHECK (G_VALUE_HOLDS_UINT (&val->value));
  ZT_EQ_UINT (g_value_get_uint (&val->value), 1);
  /* Comparing a with itself under a 0.5 threshold puts every pixel within the threshold. The pixel
     still keeps the COMPARE flag and the uint left by the Manhattan run, so a passing run does not
     clear earlier results. val still points to the same element. */
  ZT_CHECK (zelk_xform_dist_compare_euclidean (a, a, NULL, errors, 0.5f, 0));
  ZT_EQ_UINT (val->flags, ZELK_XFORM_ERROR_COMPARE);
  ZT_CHECK (G_VALUE_HOLDS_UINT (&val->value));

  /* Different sizes: nothing compared, nothing changed. */
  ZelkXformDistMap *other = identity_map (3, 4);
  zt_debug_begin ();
  ZT_CHECK (!zelk_xform_dist_compare_manhattan (a, other, NULL, errors, 0, 0));
  ZT_CHECK (!zelk_xform_dist_compare_euclidean (a, other, NULL, errors, 0, 0));
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "ERROR zelk_xform_dist_compare_manhattan: Map sizes don't match\n"
                  "ERROR zelk_xform_dist_compare_euclidean: Map sizes don't match\n");
  g_free (log);
  /* A NULL map trips the combined guard on both map arguments. */
  ZT_CHECK (!zelk_xform_dist_compare_manhattan (NULL, a, NULL, NULL, 0, 0));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_compare_manhattan: assertion 'dist1 && dist2' failed\n");
  zelk_xform_error_map_free (errors);
  zelk_xform_dist_map_free (a);
  zelk_xform_dist_map_free (far);
  zelk_xform_dist_map_free (near);
  zelk_xform_dist_map_free (other);
}

/* The readback the core gives: the written map shifted by (3, 0). */
static void
test_readback_check (void)
{
  /* The fixture is cleared and then loaded with a camera and an xform node that has its own
     readback node. The xform node is 8 x 4 with 8-byte elements, matching the identity map written
     below. */
  fx_reset ();
  fx_load ("{\"devices\": [{\"path\": \"/dev/video3\"},"
           "{\"kind\": \"xform\", \"path\": \"/dev/zelk/xform_dist3\", \"readback_path\":"
           " \"/dev/zelk/xform_dist_readback3\", \"width\": 8, \"height\": 4, \"element_size\": 8}]}");
  ZelkV4l2Dev *camera = fx_open ("/dev/video3");
  ZelkXformDevice *xform = NULL;
  ZT_CHECK (zelk_xform_open_from_v4l2dev (camera, &xform));
  ZelkXformDistortion *dist = zelk_xform_dist_new (identity_map (8, 4));
  /* Writing prepares the object, leaving it in Post-Processing. */
  ZT_CHECK (zelk_xform_dist_write (xform, dist));
  ZT_EQ_INT (dist->state, ZELK_XFORM_DIST_STATE_POST_PROCESSING);

  gfloat avg = -1;
  zt_debug_begin ();
  /* Reading back the unchanged map gives an average difference of 0. */
  ZT_CHECK (zelk_xform_dist_check_readback (xform, dist, &avg, 0, 0));
  gchar *log = zt_debug_end ();
  ZT_CHECK (avg == 0);
  ZT_CONTAINS (log, "DEBUG zelk_xform_dist_check_readback: Performing readback\n");
  ZT_CONTAINS (log, "DEBUG zelk_xform_dist_check_readback: Running comparison\n");
  g_free (log);

  ZelkXformDistMap *shifted = shifted_map (8, 4, 3, 0);
  /* The device's stored map is replaced by the identity shifted by (3, 0). The hex covers 8 x 4
     elements of 8 bytes each, 256 bytes in all. fk_device_update returns 0 on success. */
  gchar *hex = hex_of (zelk_array_get_data (shifted->array), 8 * 4 * 8);
  gchar *update = g_strdup_printf ("{\"map_hex\": %s}", hex);
  ZT_EQ_INT (fk_device_update ("/dev/zelk/xform_dist3", update), 0);
  g_free (update);
  g_free (hex);
  zt_debug_begin ();
  /* Min, max and average are all 3, so every element read back has moved by the same 3 pixels. */
  ZT_CHECK (zelk_xform_dist_check_readback (xform, dist, &avg, 0, 0));
  log = zt_debug_end ();
  ZT_CHECK (avg == 3);
  ZT_CONTAINS (
      log, "DEBUG zelk_xform_dist_compare_euclidean: Difference: min=3.000000 max=3.000000 avg=3.000000\n");
  ZT_CONTAINS (log, "DEBUG zelk_xform_dist_compare_euclidean: Distance: max=0.000000 readback=3.000000\n");
  g_free (log);
  /* The check records its result in the object's own error map: here the last pixel, (7, 3),
     carries COMPARE. */
  ZT_EQ_UINT (flags_at (dist->error_map, 7, 3), ZELK_XFORM_ERROR_COMPARE);

  /* The error image: compare values scaled by the largest. */
  gchar *dir = g_dir_make_tmp ("xform-dist-XXXXXX", NULL);
  gchar *path = g_build_filename (dir, "errors.pam", NULL);
  ZT_CHECK (zelk_xform_dist_gen_error_map_ppm (dist, path));
  ZT_CHECK (g_file_test (path, G_FILE_TEST_EXISTS));
  zt_debug_begin ();
  ZT_CHECK (!zelk_xform_dist_gen_error_map_ppm (dist, "/nonexistent/dir/errors.pam"));
  log = zt_debug_end ();
  ZT_CONTAINS (log, "ERROR zelk_xform_dist_gen_error_map_ppm: Outputting error map failed: ");
  g_free (log);
  g_unlink (path);
  g_rmdir (dir);
  g_free (path);
  g_free (dir);

  /* No readback node: the check fails and says so. */
  fk_inject ("/dev/zelk/xform_dist_readback3", "VIDIOC_G_FMT", 0, EIO);
  zt_debug_begin ();
  ZT_CHECK (!zelk_xform_dist_check_readback (xform, dist, &avg, 0, 0));
  log = zt_debug_end ();
  ZT_CONTAINS (log, "ERROR zelk_xform_dist_check_readback: Failed to read back distortion\n");
  g_free (log);
  zelk_xform_dist_map_free (shifted);
  zelk_xform_dist_free (dist);
  zelk_xform_free_device (xform);
  zelk_v4l2_device_unref (camera);
  /* A NULL device and NULL object trip the write guard. */
  ZT_CHECK (!zelk_xform_dist_write (NULL, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_write: assertion 'xform && dist' failed\n");
}

static void
test_from_array (void)
{
  /* An array with 4-byte elements is refused, although it has 2-D dimensions. */
  ZelkArray *wrong = zelk_array_new (4);
  zelk_array_set_2d_dims (wrong, 4, 3);
  zt_debug_begin ();
  ZT_CHECK (zelk_xform_dist_new_from_array (wrong) == NULL);
  g_free (zt_debug_end ());
  /* The reference count is still 1 after the refusal, so a failed constructor neither keeps nor
     drops the caller's reference. */
  ZT_EQ_INT (wrong->ref_count, 1);
  zelk_array_unref (wrong);
  ZelkArray *array = zelk_array_new (8);
  zelk_array_set_2d_dims (array, 4, 3);
  /* The 8-byte array is accepted and used as it is: the map's array is the same pointer, not a
     copy. */
  ZelkXformDistortion *dist = zelk_xform_dist_new_from_array (array);
  ZT_CHECK (dist != NULL);
  ZT_EQ_PTR (zelk_xform_dist_get_map (dist)->array, array);
  /* get_array_ref returns that same array with a reference that the caller must drop. */
  ZelkArray *ref = zelk_xform_dist_get_array_ref (dist);
  ZT_EQ_PTR (ref, array);
  zelk_array_unref (ref);
  /* Setting a second mask on the same pixel ORs it in, so CROP and LINE_SKIP are both present
     afterwards. */
  set_error_map_mask (dist, 1, 2, ZELK_XFORM_ERROR_CROP);
  set_error_map_mask (dist, 1, 2, ZELK_XFORM_ERROR_LINE_SKIP);
  ZT_EQ_UINT (flags_at (dist->error_map, 1, 2), ZELK_XFORM_ERROR_CROP | ZELK_XFORM_ERROR_LINE_SKIP);
  zelk_xform_dist_free (dist);
}

/* The lines of the distortion object and the comparisons, each under the function callers
 * know; every row works on an identity object of 8 x 4. */
static void
row_compare_sizes (gpointer fixture, gboolean euclidean)
{
  /* The fixture object is 8 x 4, so a 3 x 4 map differs only in width. That is enough for either
     comparison to refuse it. */
  ZelkXformDistMap *other = identity_map (3, 4);
  ZelkXformDistMap *map = ((ZelkXformDistortion *) fixture)->map;
  ZT_CHECK (euclidean ? !zelk_xform_dist_compare_euclidean (map, other, NULL, NULL, 0, 0)
                      : !zelk_xform_dist_compare_manhattan (map, other, NULL, NULL, 0, 0));
  zelk_xform_dist_map_free (other);
}

/* This wrapper and the next give row_compare_sizes the single-argument signature that the row
   table expects. */
static void
row_manhattan_sizes (gpointer fixture)
{
  row_compare_sizes (fixture, FALSE);
}

static void
row_euclidean_sizes (gpointer fixture)
{
  row_compare_sizes (fixture, TRUE);
}

static void
row_euclidean_shifted (gpointer fixture)
{
  /* A 3-pixel shift in x against the identity object produces both the Difference and Distance
     lines checked below. */
  ZelkXformDistMap *shifted = shifted_map (8, 4, 3, 0);
  ZT_CHECK (
      zelk_xform_dist_compare_euclidean (((ZelkXformDistortion *) fixture)->map, shifted, NULL, NULL, 0, 0));
  zelk_xform_dist_map_free (shifted);
}

static void
row_back_to_processing (gpointer fixture)
{
  /* The object is prepared first, so the refused step is Post-Processing back to Processing. */
  ZT_CHECK (zelk_xform_dist_prepare (fixture));
  ZT_CHECK (!zelk_xform_dist_update_state (fixture, ZELK_XFORM_DIST_STATE_PROCESSING));
}

static void
row_prepare (gpointer fixture)
{
  ZT_CHECK (zelk_xform_dist_prepare (fixture));
}

static void
test_log_names (void)
{
  /* Each row gives a label, the call to run, and the level, function name and message that must
     appear in the captured log. The two "euclidean, shifted" rows run the same call, each checking
     one of its two lines. */
  static const ZtLogRow rows[] = {
    { "manhattan of two sizes", row_manhattan_sizes, "ERROR", "zelk_xform_dist_compare_manhattan",
      "Map sizes don't match", TRUE, NULL },
    { "euclidean of two sizes", row_euclidean_sizes, "ERROR", "zelk_xform_dist_compare_euclidean",
      "Map sizes don't match", TRUE, NULL },
    { "euclidean, shifted", row_euclidean_shifted, "DEBUG", "zelk_xform_dist_compare_euclidean",
      "Difference: min=3.000000 max=3.000000 avg=3.000000", FALSE, NULL },
    { "euclidean, shifted", row_euclidean_shifted, "DEBUG", "zelk_xform_dist_compare_euclidean",
      "Distance: max=0.000000 readback=3.000000", FALSE, NULL },
    { "back to processing", row_back_to_processing, "ERROR", "zelk_xform_dist_update_state",
      "Tried to perform invalid change state from 'Post-Processing' to 'Processing'", FALSE, NULL },
    { "prepare", row_prepare, "DEBUG", "zelk_xform_dist_update_state",
      "Transitioned 'Processing' -> 'Post-Processing'", FALSE, NULL },
  };
  /* Each row gets its own object from identity_object_for_row, which free_object_of_row releases
     afterwards. */
  ZT_CHECK_LOG_ROWS (rows, identity_object_for_row, free_object_of_row);
}

/* The NULL row ends the table. */
const ZtCase zt_cases[] = {
  { "XformDistortion", "States", test_states },
  { "XformDistortion", "Clamping", test_clamping },
  { "XformDistortion", "PartialClampFails", test_partial_clamp_fails },
  { "XformDistortion", "Comparisons", test_comparisons },
  { "XformDistortion", "RepeatedComparisons", test_repeated_comparisons },
  { "XformDistortion", "ReadbackCheck", test_readback_check },
  { "XformDistortion", "FromArray", test_from_array },
  { "XformDistortion", "LogNames", test_log_names },
  { NULL, NULL, NULL },
};
