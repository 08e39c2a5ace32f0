/* Distortion map pictures read back pixel by pixel, and resampling through a map. */
#include <math.h>
#include <string.h>
#include <glib/gstdio.h>

#include <cairo.h>
#include <zelk/zelk-array-ops.h>
#include <zelk/zelk-cairo.h>
#include <zelk/zelk-xform.h>

#include "xform-test.h"
#include "ztest.h"

#define PNG_DIR "/tmp/visual-png"

typedef struct {
  guint8 r, g, b;
} Rgb;

static const Rgb white = { 255, 255, 255 }, black = { 0, 0, 0 }, red = { 255, 0, 0 }, blue = { 0, 0, 255 },
                 grey = { 127, 127, 127 };

static void
set_skip (ZelkXformDistMap *map, guint x, guint y)
{
  ZT_CHECK (zelk_xform_set_dist_from_doubles (map, x, y, -1.0, -1.0));
}

/* Pixel (x, y) of an image: B, G, R, unused in memory. */
static Rgb
pixel (ZelkCairoImage *img, guint x, guint y)
{
  ZelkArray *array = zelk_cairo_get_array_ref (img);
  const guint8 *p = zelk_array_get_3d_element_pointer (array, x, y, 0);
  Rgb c = { 0, 0, 0 };
  ZT_CHECK (p != NULL);
  if (p)
    c = (Rgb) { p[2], p[1], p[0] };
  zelk_array_unref (array);
  return c;
}

#define ZT_EQ_RGB(img, x, y, expected)                                                                       \
  do {                                                                                                       \
    Rgb zt_c = pixel ((img), (x), (y)), zt_e = (expected);                                                   \
    if (zt_c.r != zt_e.r || zt_c.g != zt_e.g || zt_c.b != zt_e.b)                                            \
      zt_fail (__FILE__, __LINE__, "pixel (%u, %u): (%u, %u, %u) != (%u, %u, %u)", (guint) (x), (guint) (y), \
               zt_c.r, zt_c.g, zt_c.b, zt_e.r, zt_e.g, zt_e.b);                                              \
  } while (0)

typedef struct {
  guint x, y;
  Rgb colour;
} Probe;

#define ZT_EQ_PIXELS(img, probes)                                                                            \
  do {                                                                                                       \
    for (gsize zt_i = 0; zt_i < G_N_ELEMENTS (probes); zt_i++)                                               \
      ZT_EQ_RGB ((img), (probes)[zt_i].x, (probes)[zt_i].y, (probes)[zt_i].colour);                          \
  } while (0)

/* The picture as a PNG file to look at. */
static void
save_png (ZelkCairoImage *img, const char *name)
{
  ZelkArray *array = zelk_cairo_get_array_ref (img);
  guint height = zelk_array_get_nth_dim_size (array, 0), width = zelk_array_get_nth_dim_size (array, 1);
  guint stride = 0;
  ZT_CHECK (zelk_array_get_stride (array, 1, &stride));
  cairo_surface_t *surface =
      cairo_image_surface_create_for_data (zelk_array_get_3d_element_pointer (array, 0, 0, 0),
                                           CAIRO_FORMAT_RGB24, (int) width, (int) height, (int) stride);
  g_mkdir_with_parents (PNG_DIR, 0755);
  gchar *path = g_strdup_printf (PNG_DIR "/%s.png", name);
  ZT_EQ_INT (cairo_surface_write_to_png (surface, path), CAIRO_STATUS_SUCCESS);
  g_free (path);
  cairo_surface_destroy (surface);
  zelk_array_unref (array);
}

/* The first column from x = 3 on that is not white in row y: one left of the second
 * vertical grid line, which is 3 pixels wide. */
static guint
grid_spacing (ZelkCairoImage *img, guint width, guint y)
{
  for (guint x = 3; x < width; x++) {
    Rgb c = pixel (img, x, y);
    if (c.r != 255 || c.g != 255 || c.b != 255)
      return x + 1;
  }
  return 0;
}

static void
test_grid_spacing (void)
{
  static const struct {
    gdouble density;
    guint spacing;
  } cases[] = {
    { 0.0, 128 }, { 0.5, 70 }, { 1.0, 12 }, { 2.0, 12 }, { -1.0, 128 }, { NAN, 128 },
  };
  ZelkXformDistMap *map = identity_map (640, 480);
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkCairoImage *content = NULL, *warped = NULL;
    ZT_CHECK (zelk_xform_dist_vis_draw_content_grid (map, &content, cases[i].density));
    ZT_CHECK (zelk_xform_dist_vis_draw_grid (map, &warped, cases[i].density));
    ZT_EQ_UINT (grid_spacing (content, 640, 5), cases[i].spacing);
    ZT_EQ_UINT (grid_spacing (warped, 640, 5), cases[i].spacing);
    /* An identity map: the content grid lies on the regular one, in black; the warped grid
     * is the drawn one, in blue. */
    ZT_EQ_RGB (content, cases[i].spacing, 5, black);
    ZT_EQ_RGB (warped, cases[i].spacing, 5, blue);
    ZT_EQ_RGB (warped, 5, cases[i].spacing, blue);
    ZT_EQ_RGB (warped, cases[i].spacing + 5, cases[i].spacing + 5, white);
    if (i == 1) {
      save_png (content, "content-grid-identity");
      save_png (warped, "grid-identity");
    }
    zelk_cairo_free_image (content);
    zelk_cairo_free_image (warped);
  }
  zelk_xform_dist_map_free (map);
}

/* Grids on a map that takes every pixel from 4 columns to its right, with one skip. */
static void
test_grids_through_map (void)
{
  ZelkXformDistMap *map = shifted_map (60, 60, 4.0, 0.0);
  set_skip (map, 24, 0);
  ZelkCairoImage *content = NULL, *warped = NULL;
  ZT_CHECK (zelk_xform_dist_vis_draw_content_grid (map, &content, 1.0));
  ZT_CHECK (zelk_xform_dist_vis_draw_grid (map, &warped, 1.0));
  save_png (content, "content-grid-shifted");
  save_png (warped, "grid-shifted");

  const Probe content_probes[] = {
    /* Column 12 is drawn where it comes from, at 16. */
    { 16, 6, black },
    { 12, 6, white },
    /* No segment ends at a skipped pixel, which is blue. */
    { 28, 6, white },
    { 28, 18, black },
    { 24, 0, blue },
  };
  ZT_EQ_PIXELS (content, content_probes);
  /* The drawn column 24 appears at 20 once warped; a skipped pixel is 0 in every channel. */
  const Probe warped_probes[] = { { 20, 6, blue }, { 24, 6, white }, { 24, 0, black } };
  ZT_EQ_PIXELS (warped, warped_probes);
  ZelkArray *pixels = zelk_cairo_get_array_ref (warped);
  ZT_EQ_UINT (((guint8 *) zelk_array_get_3d_element_pointer (pixels, 24, 0, 0))[3], 0);
  zelk_array_unref (pixels);
  zelk_cairo_free_image (content);
  zelk_cairo_free_image (warped);
  zelk_xform_dist_map_free (map);
  content = NULL;

  /* A map no wider (or no higher) than the spacing has no horizontal (vertical) segments. */
  static const struct {
    guint width, height, x, y;
  } narrow[] = {
    { 12, 40, 6, 12 },
    { 40, 12, 12, 6 },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (narrow); i++) {
    map = identity_map (narrow[i].width, narrow[i].height);
    ZT_CHECK (zelk_xform_dist_vis_draw_content_grid (map, &content, 1.0));
    ZT_EQ_RGB (content, narrow[i].x, narrow[i].y, white);
    ZT_EQ_RGB (content, 0, 0, black);
    zelk_cairo_free_image (content);
    content = NULL;
    zelk_xform_dist_map_free (map);
  }
}

static void
test_rects (void)
{
  /* 216 x 216 at 0.5: n = 6, and t stays below 0.5 after six steps of 1/12, so a seventh,
   * degenerate rectangle covers the centre; at 0, three rectangles leave it white. */
  static const struct {
    gdouble density;
    gboolean skip_centre;
    Rgb centre;
  } cases[] = {
    { 0.5, FALSE, { 255, 0, 0 } },
    { 0.0, FALSE, { 255, 255, 255 } },
    { 0.5, TRUE, { 0, 0, 0 } },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkXformDistMap *map = identity_map (216, 216);
    if (cases[i].skip_centre)
      set_skip (map, 107, 107);
    ZelkCairoImage *img = NULL;
    ZT_CHECK (zelk_xform_dist_vis_draw_rects (map, &img, cases[i].density));
    if (i == 0)
      save_png (img, "rects-identity");
    ZT_EQ_RGB (img, 107, 107, cases[i].centre);
    zelk_cairo_free_image (img);
    zelk_xform_dist_map_free (map);
  }

  /* Sources 20 rows lower: each traced border lies 20 rows below its red rectangle (the
   * rectangles at t = 0, 1/6, 1/3 have their tops at rows 0, 36, 72). */
  ZelkXformDistMap *map = shifted_map (216, 216, 0.0, 20.0);
  set_skip (map, 99, 0);
  ZelkCairoImage *img = NULL;
  ZT_CHECK (zelk_xform_dist_vis_draw_rects (map, &img, 0.0));
  save_png (img, "rects-shifted");
  const Probe probes[] = {
    { 150, 0, red },
    { 150, 20, blue },
    { 150, 36, red },
    { 150, 56, blue },
    /* The skipped pixel is painted last, and breaks the trace around x = 99. */
    { 99, 0, black },
    { 99, 20, white },
  };
  ZT_EQ_PIXELS (img, probes);
  zelk_cairo_free_image (img);
  zelk_xform_dist_map_free (map);
}

static void
test_magic_pxs (void)
{
  static const guint skips[][2] = { { 0, 0 }, { 7, 0 }, { 3, 2 }, { 7, 3 } };
  ZelkXformDistMap *map = identity_map (8, 4);
  for (gsize i = 0; i < G_N_ELEMENTS (skips); i++)
    set_skip (map, skips[i][0], skips[i][1]);
  /* A skipped column alone is magic too. */
  ZT_CHECK (zelk_xform_set_dist_from_doubles (map, 5, 1, -1.0, 1.0));
  ZelkCairoImage *img = NULL;
  ZT_CHECK (zelk_xform_dist_vis_draw_magic_pxs (map, &img));
  save_png (img, "magic-pxs");
  for (guint y = 0; y < 4; y++)
    for (guint x = 0; x < 8; x++)
      ZT_EQ_RGB (img, x, y, zelk_xform_dist_map_is_magic_value (map, x, y) ? black : white);
  ZT_EQ_RGB (img, 5, 1, black);
  zelk_cairo_free_image (img);
  zelk_xform_dist_map_free (map);
}

static void
test_arrows (void)
{
  /* 60 x 60: spacing 12 at any density. Arrows of 6 pixels pointing right. */
  ZelkXformDistMap *map = shifted_map (60, 60, -6.0, 0.0);
  for (guint y = 24; y < 36; y++)
    for (guint x = 24; x < 36; x++)
      set_skip (map, x, y);
  set_skip (map, 36, 36);
  ZelkCairoImage *img = NULL;
  ZT_CHECK (zelk_xform_dist_vis_draw_arrows (map, &img, 0.0));
  save_png (img, "arrows");
  const Probe probes[] = {
    { 9, 12, black },
    /* A cell only of skipped pixels gets no arrow, and they stay blue. */
    { 21, 24, white },
    { 30, 30, blue },
    /* The first valid pixel of its cell, (37, 36), is the head of the arrow from 31. */
    { 34, 36, black },
    { 30, 36, white },
  };
  ZT_EQ_PIXELS (img, probes);
  zelk_cairo_free_image (img);
  zelk_xform_dist_map_free (map);

  /* No displacement, no arrows. */
  map = identity_map (60, 60);
  img = NULL;
  ZT_CHECK (zelk_xform_dist_vis_draw_arrows (map, &img, 1.0));
  for (guint y = 0; y < 60; y++)
    for (guint x = 0; x < 60; x++)
      ZT_EQ_RGB (img, x, y, white);
  zelk_cairo_free_image (img);
  zelk_xform_dist_map_free (map);
}

static void
test_polar_colours (void)
{
  /* Displacement (output minus source) of pixel (12, 12), on a scale of 10. */
  static const struct {
    gdouble dx, dy;
    Rgb colour;
  } cases[] = {
    { 10, 0, { 255, 0, 0 } },
    { 5, 0, { 128, 0, 0 } },
    { -4, 0, { 0, 102, 102 } },
    { 10, 5, { 255, 113, 0 } },
    { -10, -3, { 0, 184, 255 } },
    { 3, -10, { 198, 0, 255 } },
    { 0, 10, { 128, 255, 0 } },
    /* Just short of a whole turn: the last sector, at its end. */
    { 10, -1.0 / 65536, { 255, 0, 0 } },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkXformDistMap *map = identity_map (24, 24);
    ZT_CHECK (zelk_xform_set_dist_from_doubles (map, 12, 12, 12 - cases[i].dx, 12 - cases[i].dy));
    set_skip (map, 1, 1);
    gdouble max = 10.0;
    ZelkCairoImage *img = NULL;
    ZT_CHECK (zelk_xform_dist_vis_draw_polar (map, &img, &max));
    ZT_CHECK (max == 10.0);
    ZT_EQ_RGB (img, 12, 12, cases[i].colour);
    ZT_EQ_RGB (img, 0, 0, black);
    ZT_EQ_RGB (img, 1, 1, grey);
    zelk_cairo_free_image (img);
    zelk_xform_dist_map_free (map);
  }
}

static void
test_polar_scale (void)
{
  /* One pixel moved by (6, 8), distance 10. */
  static const struct {
    gboolean with_max;
    gdouble max, max_after;
    Rgb colour;
  } cases[] = {
    { FALSE, 0, 0, { 10, 0, 0 } }, /* no pointer: a scale of 255 */
    { TRUE, 0.5, 10, { 255, 0, 0 } }, { TRUE, 0, 10, { 255, 0, 0 } },
    { TRUE, 1, 1, { 255, 0, 0 } },    { TRUE, 20, 20, { 128, 0, 0 } },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkXformDistMap *map = identity_map (24, 24);
    ZT_CHECK (zelk_xform_set_dist_from_doubles (map, 12, 12, 12 - 10, 12));
    gdouble max = cases[i].max;
    ZelkCairoImage *img = NULL;
    ZT_CHECK (zelk_xform_dist_vis_draw_polar (map, &img, cases[i].with_max ? &max : NULL));
    ZT_CHECK (max == cases[i].max_after);
    ZT_EQ_RGB (img, 12, 12, cases[i].colour);
    zelk_cairo_free_image (img);
    zelk_xform_dist_map_free (map);
  }

  /* An identity map: black everywhere, and the computed scale is 0. */
  ZelkXformDistMap *map = identity_map (16, 16);
  gdouble max = 0.25;
  ZelkCairoImage *img = NULL;
  ZT_CHECK (zelk_xform_dist_vis_draw_polar (map, &img, &max));
  ZT_CHECK (max == 0.0);
  for (guint y = 0; y < 16; y++)
    for (guint x = 0; x < 16; x++)
      ZT_EQ_RGB (img, x, y, black);
  zelk_cairo_free_image (img);
  zelk_xform_dist_map_free (map);

  img = NULL;
  map = shifted_map (48, 48, 3.0, -2.0);
  ZT_CHECK (zelk_xform_set_dist_from_doubles (map, 20, 20, 10.0, 30.0));
  max = 0;
  ZT_CHECK (zelk_xform_dist_vis_draw_polar (map, &img, &max));
  save_png (img, "polar");
  zelk_cairo_free_image (img);
  zelk_xform_dist_map_free (map);
}

static ZelkArray *
image_of (guint width, guint height, guint channels, const guint8 *values)
{
  ZelkArray *array = zelk_array_new (1);
  guint dims[] = { height, width, channels };
  ZT_CHECK (zelk_array_resize_and_set_dims (array, channels ? 3 : 2, dims));
  memcpy (zelk_array_get_data (array), values, width * height * (channels ? channels : 1));
  return array;
}

static void
expect_values (ZelkArray *array, const guint8 *expected, guint n)
{
  ZT_EQ_UINT (zelk_array_get_elements (array), n);
  for (guint i = 0; i < n; i++) {
    guint64 v = 0;
    ZT_CHECK (zelk_array_get_uint (array, i, &v));
    if (v != expected[i])
      zt_fail (__FILE__, __LINE__, "value %u: %u != %u", i, (guint) v, expected[i]);
  }
}

static void
test_apply_map (void)
{
  /* Halfway between two 3-channel pixels, and a skip that writes 0 to all three. */
  static const guint8 pixels[] = { 10, 21, 0, 20, 22, 255 };
  ZelkArray *in = image_of (2, 1, 3, pixels);
  ZelkXformDistMap *map = zelk_xform_dist_map_new (2, 1);
  ZT_CHECK (zelk_xform_set_dist_from_doubles (map, 0, 0, 0.5, 0));
  set_skip (map, 1, 0);
  ZelkArray *out = NULL;
  ZT_CHECK (zelk_xform_dist_vis_apply_map (map, in, &out));
  static const guint8 mixed[] = { 15, 22, 128, 0, 0, 0 };
  expect_values (out, mixed, 6);
  ZT_EQ_UINT (zelk_array_get_nr_dims (out), 3);
  zelk_array_unref (out);
  zelk_array_unref (in);
  zelk_xform_dist_map_free (map);

  /* Whole coordinates reproduce the input; beyond the border they are clamped to it. */
  static const guint8 plane[] = { 1, 2, 3, 4, 5, 6 };
  in = image_of (3, 2, 0, plane);
  map = identity_map (3, 2);
  ZT_CHECK (zelk_xform_set_dist_from_doubles (map, 0, 0, 7.0, -3.0));
  ZT_CHECK (zelk_xform_set_dist_from_doubles (map, 1, 1, 1.5, 0.5));
  out = NULL;
  ZT_CHECK (zelk_xform_dist_vis_apply_map (map, in, &out));
  static const guint8 plain[] = { 3, 2, 3, 4, 4, 6 };
  expect_values (out, plain, 6);
  ZT_EQ_UINT (zelk_array_get_nr_dims (out), 2);
  zelk_array_unref (out);
  zelk_xform_dist_map_free (map);

  /* Every element size at its extremes: whole coordinates copy the element, and an
   * interpolated value stays inside the element's range. */
  static const struct {
    guint ele_size;
    gboolean half; /* element (0, 0) samples halfway between the first two pixels */
    guint64 in[4], out[4];
  } widths[] = {
    { 1, FALSE, { 0, 255, 1, 254 }, { 0, 255, 1, 254 } },
    { 2, FALSE, { 0, 65535, 1, 65534 }, { 0, 65535, 1, 65534 } },
    { 4, FALSE, { 0, G_MAXUINT32, 1, G_MAXUINT32 - 1 }, { 0, G_MAXUINT32, 1, G_MAXUINT32 - 1 } },
    { 8,
      FALSE,
      { G_MAXUINT64, 0, (G_GUINT64_CONSTANT (1) << 53) + 1, G_MAXUINT64 - 1 },
      { G_MAXUINT64, 0, (G_GUINT64_CONSTANT (1) << 53) + 1, G_MAXUINT64 - 1 } },
    { 1, TRUE, { 255, 255, 0, 0 }, { 255, 255, 0, 0 } },
    { 4, TRUE, { G_MAXUINT32, G_MAXUINT32, 0, 0 }, { G_MAXUINT32, G_MAXUINT32, 0, 0 } },
    { 8, TRUE, { G_MAXUINT64, G_MAXUINT64, 7, 9 }, { G_MAXUINT64, G_MAXUINT64, 7, 9 } },
    { 8, TRUE, { 0, 3, 7, 9 }, { 2, 3, 7, 9 } },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (widths); i++) {
    ZelkArray *wide = zelk_array_new (widths[i].ele_size);
    guint dims[] = { 2, 2 };
    ZT_CHECK (zelk_array_resize_and_set_dims (wide, 2, dims));
    for (guint k = 0; k < 4; k++)
      ZT_CHECK (zelk_array_set_uint (wide, k, widths[i].in[k]));
    map = identity_map (2, 2);
    if (widths[i].half)
      ZT_CHECK (zelk_xform_set_dist_from_doubles (map, 0, 0, 0.5, 0));
    out = NULL;
    ZT_CHECK (zelk_xform_dist_vis_apply_map (map, wide, &out));
    for (guint k = 0; k < 4; k++) {
      guint64 v = 0;
      ZT_CHECK (zelk_array_get_uint (out, k, &v));
      if (v != widths[i].out[k])
        zt_fail (__FILE__, __LINE__, "row %u, value %u: %" G_GUINT64_FORMAT " != %" G_GUINT64_FORMAT,
                 (guint) i, k, v, widths[i].out[k]);
    }
    zelk_array_unref (out);
    zelk_array_unref (wide);
    zelk_xform_dist_map_free (map);
  }

  /* Refusals leave the out-pointer alone. */
  static const guint one_d[] = { 6 }, wrong[] = { 3, 2 };
  static const struct {
    guint dim_no;
    const guint *dims;
    const char *log;
  } bad[] = {
    { 1, one_d, "ERROR zelk_xform_dist_vis_apply_map_compact: Must be a 2d or 3d input image\n" },
    { 2, wrong,
      "ERROR zelk_xform_dist_vis_apply_map_compact: width and height of map and image must match\n" },
  };
  map = identity_map (3, 2);
  out = NULL;
  for (gsize i = 0; i < G_N_ELEMENTS (bad); i++) {
    ZelkArray *arr = zelk_array_new (1);
    ZT_CHECK (zelk_array_resize_and_set_dims (arr, bad[i].dim_no, (guint *) bad[i].dims));
    for (int compact = 0; compact < 2; compact++) {
      zt_debug_begin ();
      ZT_CHECK (!zelk_xform_dist_vis_apply_map_compact (map, arr, &out, compact));
      gchar *log = zt_debug_end ();
      ZT_EQ_STR (log, bad[i].log);
      g_free (log);
      ZT_EQ_PTR (out, NULL);
    }
    zelk_array_unref (arr);
  }
  zelk_xform_dist_map_free (map);
  zelk_array_unref (in);
}

/* A map from rows of '.' (identity), 'c' (skipped column), 'l' (skipped line), '/' between
 * rows. */
static ZelkXformDistMap *
pattern_map (const char *pattern, guint *width, guint *height)
{
  gchar **rows = g_strsplit (pattern, "/", -1);
  *height = g_strv_length (rows);
  *width = strlen (rows[0]);
  ZelkXformDistMap *map = identity_map (*width, *height);
  for (guint y = 0; y < *height; y++)
    for (guint x = 0; x < *width; x++) {
      if (rows[y][x] == 'c')
        ZT_CHECK (zelk_xform_set_dist_from_doubles (map, x, y, -1.0, y));
      else if (rows[y][x] == 'l')
        ZT_CHECK (zelk_xform_set_dist_from_doubles (map, x, y, x, -1.0));
    }
  g_strfreev (rows);
  return map;
}

static void
test_compact (void)
{
  static const struct {
    const char *pattern;
    guint width, height; /* of the result, 0 when it fails */
    guint8 values[16];
    const char *log;
  } cases[] = {
    { ".../.../...", 3, 3, { 0, 1, 2, 10, 11, 12, 20, 21, 22 }, "" },
    { "..c./llll/..c.", 3, 2, { 0, 1, 3, 20, 21, 23 }, "" },
    /* Counted by its number of skips, left out by its first element. */
    { "...c/l.../...c",
      0,
      0,
      { 0 },
      "ERROR zelk_xform_dist_vis_apply_map_compact: y_out < new_height (2 < 3)\n" },
    { "...c/..l./...c",
      0,
      0,
      { 0 },
      "ERROR zelk_xform_dist_vis_apply_map_compact: x_out >= new_width, (3 >= 3)\n" },
    { "...c/...c/...c/clll",
      0,
      0,
      { 0 },
      "ERROR zelk_xform_dist_vis_apply_map_compact: y_out >= new_height (3 >= 3)\n" },
    { "...c/...c/cccc/...c",
      0,
      0,
      { 0 },
      "ERROR zelk_xform_dist_vis_apply_map_compact: x_out < new_width (0 < 3)\n" },
    { "...c/..cc",
      0,
      0,
      { 0 },
      "ERROR validate_dist_map_geometry: Uneven row size found. Was expecting 1 and found a row with width "
      "2\n" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    guint width = 0, height = 0;
    ZelkXformDistMap *map = pattern_map (cases[i].pattern, &width, &height);
    guint8 values[64];
    for (guint y = 0; y < height; y++)
      for (guint x = 0; x < width; x++)
        values[y * width + x] = 10 * y + x;
    ZelkArray *in = image_of (width, height, 0, values), *out = NULL;
    zt_debug_begin ();
    gboolean ok = zelk_xform_dist_vis_apply_map_compact (map, in, &out, TRUE);
    gchar *log = zt_debug_end ();
    ZT_EQ_STR (log, cases[i].log);
    g_free (log);
    ZT_EQ_INT (ok, cases[i].width != 0);
    if (ok) {
      ZT_EQ_UINT (zelk_array_get_nr_dims (out), 3);
      ZT_EQ_UINT (zelk_array_get_nth_dim_size (out, 0), cases[i].height);
      ZT_EQ_UINT (zelk_array_get_nth_dim_size (out, 1), cases[i].width);
      ZT_EQ_UINT (zelk_array_get_nth_dim_size (out, 2), 1);
      expect_values (out, cases[i].values, cases[i].width * cases[i].height);
      zelk_array_unref (out);
    } else {
      ZT_EQ_PTR (out, NULL);
    }
    zelk_array_unref (in);
    zelk_xform_dist_map_free (map);
  }
}

static void
test_guards (void)
{
  ZelkXformDistMap *map = identity_map (4, 4);
  ZelkCairoImage *taken = (ZelkCairoImage *) 0x1, *img = NULL;
  gdouble max = 0;
  ZT_CHECK (!zelk_xform_dist_vis_draw_magic_pxs (NULL, &img));
  ZT_GLIB_LOG_IS (
      "CRITICAL zelk_xform_dist_vis_draw_magic_pxs: assertion 'map && ZELK_DOUBLE_PTR_CHECK(img)' failed\n");
  ZT_CHECK (!zelk_xform_dist_vis_draw_rects (map, &taken, 0));
  ZT_GLIB_LOG_IS (
      "CRITICAL zelk_xform_dist_vis_draw_rects: assertion 'map && ZELK_DOUBLE_PTR_CHECK(img)' failed\n");
  ZT_CHECK (!zelk_xform_dist_vis_draw_content_grid (map, NULL, 0));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_vis_draw_content_grid: assertion 'map && "
                  "ZELK_DOUBLE_PTR_CHECK(img)' failed\n");
  ZT_CHECK (!zelk_xform_dist_vis_draw_grid (NULL, &img, 0));
  ZT_GLIB_LOG_IS (
      "CRITICAL zelk_xform_dist_vis_draw_grid: assertion 'map && ZELK_DOUBLE_PTR_CHECK(img)' failed\n");
  ZT_CHECK (!zelk_xform_dist_vis_draw_arrows (map, &taken, 0));
  ZT_GLIB_LOG_IS (
      "CRITICAL zelk_xform_dist_vis_draw_arrows: assertion 'map && ZELK_DOUBLE_PTR_CHECK(img)' failed\n");
  ZT_CHECK (!zelk_xform_dist_vis_draw_polar (NULL, &img, &max));
  ZT_GLIB_LOG_IS (
      "CRITICAL zelk_xform_dist_vis_draw_polar: assertion 'map && ZELK_DOUBLE_PTR_CHECK(img)' failed\n");
  ZT_EQ_PTR (img, NULL);
  ZT_CHECK (max == 0);

  ZelkArray *in = zelk_array_new (1), *out = NULL, *held = in;
  ZT_CHECK (!zelk_xform_dist_vis_apply_map (map, NULL, &out));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_vis_apply_map_compact: assertion 'map && img && "
                  "ZELK_DOUBLE_PTR_CHECK(out)' failed\n");
  ZT_CHECK (!zelk_xform_dist_vis_apply_map_compact (map, in, &held, TRUE));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_dist_vis_apply_map_compact: assertion 'map && img && "
                  "ZELK_DOUBLE_PTR_CHECK(out)' failed\n");
  ZT_EQ_PTR (held, in);
  zelk_array_unref (in);
  zelk_xform_dist_map_free (map);
}

const ZtCase zt_cases[] = {
  { "XformVisual", "GridSpacing", test_grid_spacing },
  { "XformVisual", "GridsThroughMap", test_grids_through_map },
  { "XformVisual", "Rects", test_rects },
  { "XformVisual", "MagicPixels", test_magic_pxs },
  { "XformVisual", "Arrows", test_arrows },
  { "XformVisual", "PolarColours", test_polar_colours },
  { "XformVisual", "PolarScale", test_polar_scale },
  { "XformVisual", "ApplyMap", test_apply_map },
  { "XformVisual", "Compact", test_compact },
  { "XformVisual", "Guards", test_guards },
  { NULL, NULL, NULL },
};
