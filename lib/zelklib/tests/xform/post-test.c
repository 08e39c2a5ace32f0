/* Crops, line skips and the largest valid region. */
#include <math.h>
#include <string.h>

#include <zelk/zelk-core.h>
#include <zelk/zelk-xform.h>

#include "xform-test.h"
#include "ztest.h"

static guint
kept (ZelkXformDistortion *dist)
{
  guint w = 0, h = 0, n = 0;
  zelk_xform_dist_map_get_dimensions (dist->map, &w, &h);
  for (guint y = 0; y < h; y++)
    for (guint x = 0; x < w; x++)
      n += zelk_xform_dist_map_is_magic_value (dist->map, x, y) ? 0 : 1;
  return n;
}

static void
test_crop (void)
{
  static const struct {
    guint x0, y0, w, h;
    gboolean ok;
  } cases[] = {
    { 600, 0, 40, 480, TRUE },          { 601, 0, 40, 480, FALSE },
    { 0, 441, 640, 40, FALSE },         { 10, 0, 0xFFFFFFFF, 480, FALSE }, /* would wrap in 32 bits */
    { 0, 10, 640, 0xFFFFFFF8u, FALSE }, { 0, 0, 640, 480, TRUE },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkXformDistortion *dist = identity_object (640, 480);
    zt_debug_begin ();
    ZT_EQ_INT (zelk_xform_dist_crop (dist, cases[i].x0, cases[i].y0, cases[i].w, cases[i].h), cases[i].ok);
    gchar *log = zt_debug_end ();
    if (cases[i].ok) {
      ZT_EQ_INT (dist->state, ZELK_XFORM_DIST_STATE_POST_PROCESSING);
      ZT_EQ_UINT (kept (dist), cases[i].w * cases[i].h);
    } else {
      gchar *line =
          g_strdup_printf ("ERROR zelk_xform_dist_crop_priv: Error when setting distortion cropping: "
                           "cropping area [%u,%u],[%u,%u] does not fit in distortion with size "
                           "(640,480)\n",
                           cases[i].x0, cases[i].w, cases[i].y0, cases[i].h);
      ZT_EQ_STR (log, line);
      g_free (line);
      ZT_EQ_INT (dist->state, ZELK_XFORM_DIST_STATE_INIT);
      ZT_EQ_UINT (kept (dist), 640 * 480);
    }
    g_free (log);
    zelk_xform_dist_free (dist);
  }
  ZelkXformDistortion *dist = identity_object (8, 6);
  ZT_CHECK (zelk_xform_dist_crop (dist, 2, 1, 3, 2));
  ZT_CHECK (zelk_xform_dist_map_is_magic_value (dist->map, 1, 1));
  ZT_CHECK (!zelk_xform_dist_map_is_magic_value (dist->map, 2, 1));
  ZT_CHECK (!zelk_xform_dist_map_is_magic_value (dist->map, 4, 2));
  ZT_CHECK (zelk_xform_dist_map_is_magic_value (dist->map, 4, 3));
  ZT_EQ_UINT (zelk_xform_error_map_2d_pix (dist->error_map, 7, 5)->flags, ZELK_XFORM_ERROR_CROP);
  ZT_EQ_UINT (zelk_xform_error_map_2d_pix (dist->error_map, 3, 2)->flags, 0);
  zelk_xform_dist_free (dist);
  ZT_CHECK (!zelk_xform_dist_crop (NULL, 0, 0, 1, 1));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_crop_priv: assertion 'dist' failed\n");
}

static void
test_line_skip (void)
{
  static const struct {
    guint w, h;
    gfloat fw, fh;
    guint out_w, out_h; /* 0: unchanged */
    const char *message;
  } cases[] = {
    { 640, 480, 0.5f, 0.5f, 320, 240, NULL },
    { 640, 480, 0.51f, 1.0f, 328, 480,
      "DEBUG zelk_xform_dist_line_skip: Width must be multiple of 4, Correcting 326->328\n" },
    { 326, 10, 1.0f, 0.5f, 324, 5,
      "DEBUG zelk_xform_dist_line_skip: Width must be multiple of 4, Correcting 326->324\n" },
    { 100, 80, 0.7f, 0.7f, 72, 55,
      "DEBUG zelk_xform_dist_line_skip: Width must be multiple of 4, Correcting 70->72\n" },
    { 640, 480, 1.0f, 1.0f, 0, 0,
      "DEBUG zelk_xform_dist_line_skip: Input frame is equal to output, passing\n" },
    { 640, 480, 2.0f, 1.5f, 0, 0,
      "DEBUG zelk_xform_dist_line_skip: Input frame is equal to output, passing\n" },
    { 640, 480, 0.001f, 1.0f, 0, 0,
      "DEBUG zelk_xform_dist_line_skip: Scaling factor too small, not performing operations\n" },
    { 640, 480, NAN, 1.0f, 0, 0,
      "DEBUG zelk_xform_dist_line_skip: Scaling factor too small, not performing operations\n" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkXformDistortion *dist = identity_object (cases[i].w, cases[i].h);
    zt_debug_begin ();
    ZT_CHECK (zelk_xform_dist_line_skip (dist, cases[i].fw, cases[i].fh));
    gchar *log = zt_debug_end ();
    if (cases[i].message)
      ZT_CONTAINS (log, cases[i].message);
    g_free (log);
    guint w = 0, h = 0;
    ZT_CHECK (validate_dist_map_geometry (dist->map, &w, &h));
    if (cases[i].out_w) {
      if (w != cases[i].out_w || h != cases[i].out_h)
        zt_fail (__FILE__, __LINE__, "row %zu: %ux%u", i, w, h);
    } else {
      ZT_EQ_UINT (kept (dist), cases[i].w * cases[i].h);
    }
    zelk_xform_dist_free (dist);
  }
  /* (0.5, 0.5): the odd columns of the odd rows stay. */
  ZelkXformDistortion *dist = identity_object (640, 480);
  ZT_CHECK (zelk_xform_dist_line_skip (dist, 0.5f, 0.5f));
  ZT_CHECK (zelk_xform_dist_map_is_skip_line (dist->map, 0, 0));
  ZT_CHECK (zelk_xform_dist_map_is_magic_value (dist->map, 0, 1));
  ZT_CHECK (!zelk_xform_dist_map_is_magic_value (dist->map, 1, 1));
  ZT_CHECK (!zelk_xform_dist_map_is_magic_value (dist->map, 639, 479));
  ZT_EQ_UINT (zelk_xform_error_map_2d_pix (dist->error_map, 2, 1)->flags, ZELK_XFORM_ERROR_LINE_SKIP);
  zelk_xform_dist_free (dist);
}

/* The largest all-free rectangle by trying every one. */
static guint
brute_force_area (const guint8 *flagged, guint w, guint h)
{
  guint best = 0;
  for (guint y0 = 0; y0 < h; y0++)
    for (guint x0 = 0; x0 < w; x0++)
      for (guint y1 = y0; y1 < h; y1++)
        for (guint x1 = x0; x1 < w; x1++) {
          gboolean free = TRUE;
          for (guint y = y0; y <= y1 && free; y++)
            for (guint x = x0; x <= x1 && free; x++)
              free = !flagged[y * w + x];
          if (free && (x1 - x0 + 1) * (y1 - y0 + 1) > best)
            best = (x1 - x0 + 1) * (y1 - y0 + 1);
        }
  return best;
}

static void
test_max_valid_region_brute_force (void)
{
  /* Heights 2, 1, 1, 3 in the last row: the height-3 column stands alone. */
  static const guint8 stairs[] = {
    0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0,
  };
  GRand *rand = g_rand_new_with_seed (20261215);
  for (int round = 0; round < 301; round++) {
    const guint w = round == 0 ? 4 : 8, h = round == 0 ? 3 : 6;
    guint8 flagged[48];
    for (guint i = 0; i < w * h; i++)
      flagged[i] = round == 0 ? stairs[i] : g_rand_int_range (rand, 0, 100) < 30;
    ZelkXformDistortion *dist = identity_object (w, h);
    for (guint i = 0; i < w * h; i++)
      if (flagged[i])
        set_error_map_mask (dist, i % w, i / w, ZELK_XFORM_ERROR_GENERIC);
    ZT_CHECK (zelk_xform_dist_apply_max_valid_region (dist, ZELK_XFORM_ERROR_GENERIC));
    const guint area = kept (dist);
    const guint expected = brute_force_area (flagged, w, h);
    if (area != expected)
      zt_fail (__FILE__, __LINE__, "round %d: kept %u, largest free area %u", round, area, expected);
    /* Every kept pixel is free. */
    for (guint i = 0; i < w * h; i++)
      if (flagged[i] && !zelk_xform_dist_map_is_magic_value (dist->map, i % w, i / w))
        zt_fail (__FILE__, __LINE__, "round %d: flagged pixel %u kept", round, i);
    zelk_xform_dist_free (dist);
  }
  g_rand_free (rand);
}

static void
test_max_valid_region_cases (void)
{
  /* Flag 2 in column 0 and row 0 only: columns 1.. and rows 1.. stay. */
  ZelkXformDistortion *dist = identity_object (10, 7);
  for (guint x = 0; x < 10; x++)
    set_error_map_mask (dist, x, 0, ZELK_XFORM_ERROR_CLAMPED);
  for (guint y = 0; y < 7; y++)
    set_error_map_mask (dist, 0, y, ZELK_XFORM_ERROR_CLAMPED);
  zt_debug_begin ();
  ZT_CHECK (zelk_xform_dist_apply_max_valid_region (dist, ZELK_XFORM_ERROR_CLAMPED));
  gchar *log = zt_debug_end ();
  ZT_CONTAINS (
      log, "DEBUG zelk_xform_dist_apply_max_valid_region: Largest empty rectange: a:54, llx:1, lly:6, w:9, "
           "h:6\n");
  g_free (log);
  ZT_EQ_UINT (kept (dist), 54);
  ZT_CHECK (zelk_xform_dist_map_is_magic_value (dist->map, 0, 3));
  ZT_CHECK (!zelk_xform_dist_map_is_magic_value (dist->map, 1, 1));
  ZT_EQ_UINT (zelk_xform_error_map_2d_pix (dist->error_map, 5, 0)->flags,
              ZELK_XFORM_ERROR_CLAMPED | ZELK_XFORM_ERROR_MAX_VALID_REGION);
  zelk_xform_dist_free (dist);

  /* Nothing flagged: everything stays. Everything flagged: nothing does. */
  dist = identity_object (5, 4);
  ZT_CHECK (zelk_xform_dist_apply_max_valid_region (dist, ZELK_XFORM_ERROR_CROP));
  ZT_EQ_UINT (kept (dist), 20);
  ZT_CHECK (zelk_xform_dist_crop (dist, 0, 0, 0, 0));
  ZT_CHECK (zelk_xform_dist_apply_max_valid_region (dist, ZELK_XFORM_ERROR_CROP));
  ZT_EQ_UINT (kept (dist), 0);
  zt_debug_begin ();
  ZT_CHECK (!zelk_xform_dist_apply_max_valid_region (dist, 0));
  log = zt_debug_end ();
  ZT_EQ_STR (log, "ERROR zelk_xform_dist_apply_max_valid_region: Must specify an error type to look for\n");
  g_free (log);
  zelk_xform_dist_free (dist);
}

/* The lines of the post-processing, each under the function callers know; every row works on
 * an identity object of 8 x 4. */
static void
row_crop_too_wide (gpointer fixture)
{
  ZT_CHECK (!zelk_xform_dist_crop (fixture, 0, 0, 9, 4));
}

static void
row_region_too_wide (gpointer fixture)
{
  ZT_CHECK (zelk_xform_dist_apply_max_valid_region (fixture, ZELK_XFORM_ERROR_CLAMPED));
}

static void
row_half (gpointer fixture)
{
  ZT_CHECK (zelk_xform_dist_line_skip (fixture, 0.5f, 0.5f));
}

static void
row_tiny (gpointer fixture)
{
  ZT_CHECK (zelk_xform_dist_line_skip (fixture, 0.01f, 1.0f));
}

static void
row_no_flags (gpointer fixture)
{
  ZT_CHECK (!zelk_xform_dist_apply_max_valid_region (fixture, 0));
}

static void
test_log_names (void)
{
  static const ZtLogRow rows[] = {
    { "crop too wide", row_crop_too_wide, "ERROR", "zelk_xform_dist_crop_priv",
      "Error when setting distortion cropping: cropping area [0,9],[0,4] does not fit in distortion with "
      "size (8,4)",
      TRUE, NULL },
    { "largest region", row_region_too_wide, "DEBUG", "zelk_xform_dist_apply_max_valid_region",
      "Largest empty rectange: a:32, llx:0, lly:3, w:8, h:4", FALSE, NULL },
    { "half", row_half, "DEBUG", "zelk_xform_dist_line_skip",
      "Clamping factors (w:0.500000,h:0.500000) to [0,1]", FALSE, NULL },
    { "tiny", row_tiny, "DEBUG", "zelk_xform_dist_line_skip",
      "Scaling factor too small, not performing operations", FALSE, NULL },
    { "no flags", row_no_flags, "ERROR", "zelk_xform_dist_apply_max_valid_region",
      "Must specify an error type to look for", TRUE, NULL },
  };
  ZT_CHECK_LOG_ROWS (rows, identity_object_for_row, free_object_of_row);
}

const ZtCase zt_cases[] = {
  { "XformPostProcessing", "Crop", test_crop },
  { "XformPostProcessing", "LineSkip", test_line_skip },
  { "XformPostProcessing", "MaxValidRegionBruteForce", test_max_valid_region_brute_force },
  { "XformPostProcessing", "MaxValidRegionCases", test_max_valid_region_cases },
  { "XformPostProcessing", "LogNames", test_log_names },
  { NULL, NULL, NULL },
};
