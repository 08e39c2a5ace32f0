/* Gain computations: scale and offset choice, the scale and offset controls, uniform maps,
 * the vignetting correction and map comparison, on the fake kernel's transform stage. */
#include <errno.h>
#include <math.h>
#include <string.h>

#include <fake_kernel.h>
#include <zelk/zelk-array-ops.h>
#include <zelk/zelk-core.h>
#include <zelk/zelk-xform.h>

#include "fixture.h"
#include "ztest.h"

/* The fake camera node. Control writes and call counts are read back from this path. */
#define CAMERA "/dev/video3"
/* The gain stage's node, where the tests look for format queries and queued buffers. */
#define GAIN "/dev/zelk/xform_gain3"

/* Absolute tolerance for expected values that come from division, such as 1/3 or 8/7. A NaN on
   either side compares false, so it never passes. */
#define CLOSE(a, b) (fabs ((a) - (b)) < 1e-9)

/* The camera's gain controls: the scale control or none, the offset control over [0,
 * offset_max] or none (offset_max < 0); the gain stage (when there is one) of width x height. */
typedef struct {
  /* Adds the scale control, whose raw value 16384 stands for a scale of 1.0. */
  gboolean scale;
  /* A negative value leaves the offset control out. Otherwise it is the control's maximum, so raw
     offsets above it are refused when a map is generated. */
  gint offset_max;
  /* Whether the gain stage is described at all. The distortion stage is added either way. */
  gboolean stage;
  /* The frame size of the gain stage, which sets the size of a vignetting map. A size of 0 x 0
     makes the format query fail. */
  guint width, height;
  /* With the default 0xFFFF, the largest scale is 65535 / 16384 = 3.999939, the bound shown in the
     range errors. */
  gint scale_max; /* 0: 0xFFFF */
} Camera;

/* Every control and a 64 x 48 stage. Most of the cases run on this camera. */
static const Camera kFull = { .scale = TRUE, .offset_max = 255, .stage = TRUE, .width = 64, .height = 48 };
/* A scale control that reaches 4.0. */
static const Camera kWide = {
  .scale = TRUE, .offset_max = 255, .stage = TRUE, .width = 64, .height = 48, .scale_max = 0x10000
};
/* Without the scale control, the uniform map falls back to a scale of 1. */
static const Camera kNoScale = {
  .scale = FALSE, .offset_max = 255, .stage = TRUE, .width = 64, .height = 48
};
/* The offset limit is 10 / 255 = 0.039216. Only zero or very small offsets can be generated. */
static const Camera kNarrow = { .scale = FALSE, .offset_max = 10, .stage = TRUE, .width = 64, .height = 48 };
/* Has a scale but no offset control. Generation then fails even for an offset of 0, and writing an
   offset fails. */
static const Camera kNoOffset = { .scale = TRUE, .offset_max = -1, .stage = TRUE, .width = 64, .height = 48 };
/* Has the controls but no gain stage. Map generation and the vignetting correction stop at the
   subdevice lookup. */
static const Camera kNoStage = {
  .scale = TRUE, .offset_max = 255, .stage = FALSE, .width = 64, .height = 48
};
/* A gain stage of zero size. Its format query fails, so no frame-sized map can be built. */
static const Camera kNoFrame = { .scale = TRUE, .offset_max = 255, .stage = TRUE, .width = 0, .height = 0 };

/* Describes the camera to the fake kernel as JSON and loads it, then opens the camera and the
   transform device built on it. fx_reset first drops the previous description, so each call starts
   fresh. The caller owns both results and releases them with close_camera. */
static ZelkXformDevice *
open_camera (const Camera *c, ZelkV4l2Dev **camera)
{
  fx_reset ();
  /* The Gain Map control is always present. Only the scale and offset controls vary with the
     Camera. */
  GString *json = g_string_new ("{\"devices\": [{\"path\": \"" CAMERA "\", \"controls\": ["
                                "{\"id\": \"0x009F0901\", \"type\": 1, \"name\": \"Gain Map\", \"max\": 1}");
  /* The default of 16384 is the raw value for a scale of 1.0. */
  if (c->scale)
    g_string_append_printf (json,
                            ",{\"id\": \"0x009F0903\", \"type\": 1, \"name\": \"Xform Gain Scale\","
                            " \"max\": %d, \"default\": 16384}",
                            c->scale_max ? c->scale_max : 0xFFFF);
  /* An offset_max of 0 still adds the control, with the range [0, 0]. */
  if (c->offset_max >= 0)
    g_string_append_printf (json,
                            ",{\"id\": \"0x009F0904\", \"type\": 1, \"name\": \"Extra Gain for Gain Map\","
                            " \"max\": %d}",
                            c->offset_max);
  /* Closes the camera's control list and its object. The devices array stays open for the stages. */
  g_string_append (json, "]}");
  /* Without the gain stage the distortion stage keeps the handle open. */
  if (c->stage)
    g_string_append_printf (json,
                            ",{\"kind\": \"xform\", \"path\": \"" GAIN "\", \"width\": %u, \"height\": %u}",
                            c->width, c->height);
  /* This stage closes the devices array and the top-level object, so it has to be the last thing
     appended. */
  g_string_append (json,
                   ",{\"kind\": \"xform\", \"path\": \"/dev/zelk/xform_dist3\", \"width\": 4, \"height\": 4,"
                   " \"element_size\": 8}]}");
  /* The JSON string is only needed while it loads, so it is freed straight after. */
  fx_load (json->str);
  g_string_free (json, TRUE);
  *camera = fx_open (CAMERA);
  ZelkXformDevice *xform = NULL;
  /* Opening fails the test at once, so every caller gets a usable device. */
  ZT_CHECK (zelk_xform_open_from_v4l2dev (*camera, &xform));
  return xform;
}

static void
close_camera (ZelkXformDevice *xform, ZelkV4l2Dev *camera)
{
  /* The transform device is freed before the reference to the camera it was opened from is
     dropped. */
  zelk_xform_free_device (xform);
  zelk_v4l2_device_unref (camera);
}

/* A (1, n) image of one-byte pixels. */
static ZelkArray *
row_image (const guint8 *pixels, guint n)
{
  /* Element size 1, which is the only element size the map generator accepts. */
  ZelkArray *image = zelk_array_new (1);
  /* The dimensions are given as (n, 1), so a map built from this image reports a width of n and a
     height of 1. */
  ZT_CHECK (zelk_array_set_2d_dims (image, n, 1));
  /* Copies n bytes, so pixels must hold at least n entries. */
  memcpy (zelk_array_get_data (image), pixels, n);
  return image;
}

static void
test_scale_and_offset_choice (void)
{
  /* The expected values follow a rule. Take m = max(min, 1), M = max(max, m + 1) and r = M / m.
     The zero-offset scale is r, and the auto-offset scale is r - 1, raised to 1 when smaller. For
     example, 50 and 200 give r = 4, so 3 and 4. */
  static const struct {
    guint min, max;
    gdouble auto_scale, zero_scale;
  } scales[] = {
    { 50, 200, 3.0, 4.0 },
    /* m = 1, M = 2. */
    { 0, 0, 1.0, 2.0 },
    { 0, 1, 1.0, 2.0 },
    /* r - 1 below 1. */
    { 100, 150, 1.0, 1.5 },
    { 7, 7, 1.0, 8.0 / 7.0 },
    { 1, 255, 254.0, 255.0 },
  };
  /* Both choices are checked for every row, so each row pins both formulas. */
  for (guint i = 0; i < G_N_ELEMENTS (scales); i++) {
    ZT_CHECK (
        CLOSE (zelk_xform_gain_calc_scale_auto_offset (scales[i].min, scales[i].max), scales[i].auto_scale));
    ZT_CHECK (
        CLOSE (zelk_xform_gain_calc_scale_zero_offset (scales[i].min, scales[i].max), scales[i].zero_scale));
  }

  /* Uses the same m, M and r. When the result passes 1, as in the last row, it is clamped to 1
     with a warning. There 100 and 150 give r = 1.5, and s = 0.5 ≤ 0.75 gives 100 / 50 = 2. */
  static const struct {
    guint min, max;
    gdouble scale, offset;
    const char *log;
  } offsets[] = {
    /* s <= r / 2: m / (M - m). */
    { 50, 200, 1.5, 1.0 / 3.0, "" },
    /* r / 2 < s < r: r / s - 1. */
    { 50, 200, 3.0, 1.0 / 3.0, "" },
    /* s >= r. */
    { 50, 200, 4.0, 0.0, "" },
    { 50, 200, 9.0, 0.0, "" },
    { 0, 0, 1.0, 1.0, "" },
    { 0, 0, 1.5, 1.0 / 3.0, "" },
    { 0, 0, 2.0, 0.0, "" },
    { 100, 150, 0.5, 1.0,
      "WARNING zelk_xform_gain_calc_offset: Clamping gain offset out of range: 2.000000 [0.000000, "
      "1.000000], "
      "resulting xform gain won't be completely uniform\n" },
  };
  /* Each call's log is captured on its own. An empty expected log means the call printed nothing. */
  for (guint i = 0; i < G_N_ELEMENTS (offsets); i++) {
    zt_debug_begin ();
    /* The {0, 0} rows use m = 1 and M = 2, so r = 2. A scale of 1 gives 1 / 1 = 1, a scale of 1.5
       gives 2 / 1.5 - 1 = 1/3, and a scale of 2 gives 0. */
    const gdouble offset = zelk_xform_gain_calc_offset (offsets[i].min, offsets[i].max, offsets[i].scale);
    gchar *log = zt_debug_end ();
    ZT_CHECK (CLOSE (offset, offsets[i].offset));
    ZT_EQ_STR (log, offsets[i].log);
    g_free (log);
  }

  /* No scale, and not a number, which counts as none. */
  ZT_CHECK (zelk_xform_gain_calc_offset (50, 200, 0.0) == 0.0);
  /* A failed guard returns 0 and logs this CRITICAL line, which the macro matches. */
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_gain_calc_offset: assertion 'scale' failed\n");
  ZT_CHECK (zelk_xform_gain_calc_offset (50, 200, NAN) == 0.0);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_gain_calc_offset: assertion 'scale' failed\n");

  /* A raw scale is divided by 16384, so 24576 gives 1.5. */
  ZT_CHECK (zelk_xform_convert_scale (24576) == 1.5);
  ZT_CHECK (zelk_xform_convert_scale (0x4000) == 1.0);
  /* A raw offset is divided by 255, so 255 is the full offset of 1.0. */
  ZT_CHECK (zelk_xform_convert_offset (255) == 1.0);
  ZT_CHECK (CLOSE (zelk_xform_convert_offset (128), 128.0 / 255.0));
}

/* The raw value the camera saw in its only S_EXT_CTRLS since the log was cleared, or -1. */
static gint64
written_value (void)
{
  /* Anything other than exactly one write counts as no value, including a second write. */
  if (fx_count_calls (CAMERA, "VIDIOC_S_EXT_CTRLS") != 1)
    return -1;
  char *log = fk_call_log (CAMERA);
  /* Only the first "value": in the log is read. The offset 8 skips exactly the characters of that
     key. */
  const char *p = strstr (log, "\"value\":");
  gint64 value = p ? g_ascii_strtoll (p + 8, NULL, 10) : -1;
  fk_free (log);
  return value;
}

static void
test_controls (void)
{
  /* A validate row fills raw, and a set row fills value. The other field is ignored. */
  static const struct {
    const Camera *camera;
    const char *op; /* "vs", "vo": validate a raw value; "ss", "so": set a value */
    gint raw;
    gdouble value;
    gboolean ok;
    /* When set, this is the raw value the camera received. For example, a scale of 1.5 becomes 1.5
       × 16384 = 24576, and an offset of 0.5 becomes 127.5, written as 128. */
    gint64 written; /* -1: nothing written */
    const char *log;
  } cases[] = {
    { &kFull, "vs", 0, 0, TRUE, -1, "" },
    { &kFull, "vs", 65535, 0, TRUE, -1, "" },
    { &kFull, "vs", 65536, 0, FALSE, -1,
      "ERROR zelk_xform_validate_scale: Invalid gain scale value. Value '65536' is outside of range "
      "[0,65535]\n" },
    /* Compared signed, shown unsigned. */
    { &kFull, "vs", -1, 0, FALSE, -1,
      "ERROR zelk_xform_validate_scale: Invalid gain scale value. Value '4294967295' is outside of range "
      "[0,65535]\n" },
    { &kNoScale, "vs", 1, 0, FALSE, -1,
      "ERROR zelk_xform_validate_scale: Failed to get control Xform Gain Scale\n" },
    { &kNarrow, "vo", 10, 0, TRUE, -1, "" },
    { &kNarrow, "vo", 11, 0, FALSE, -1,
      "ERROR zelk_xform_validate_offset: Invalid gain offset value. Value '11' is outside of range "
      "[0,10]\n" },
    { &kNoOffset, "vo", 0, 0, FALSE, -1,
      "ERROR zelk_xform_validate_offset: Failed to get control Extra Gain for Gain Map\n" },

    { &kFull, "ss", 0, 1.5, TRUE, 24576, "" },
    { &kFull, "ss", 0, 65535.0 / 16384, TRUE, 65535, "" },
    { &kFull, "ss", 0, 4.0, FALSE, -1,
      "ERROR zelk_xform_set_scale: Invalid gain scale value. Value '4.000000' is outside of range "
      "[0.000000,3.999939]\n" },
    { &kFull, "ss", 0, -0.5, FALSE, -1,
      "ERROR zelk_xform_set_scale: Invalid gain scale value. Value '-0.500000' is outside of range "
      "[0.000000,3.999939]\n" },
    /* Not a number would round to raw 0, inside the range. */
    { &kFull, "ss", 0, NAN, FALSE, -1,
      "ERROR zelk_xform_set_scale: Invalid gain scale value. Value 'nan' is outside of range "
      "[0.000000,3.999939]\n" },
    { &kNoScale, "ss", 0, 1.0, FALSE, -1,
      "ERROR zelk_xform_set_scale: Failed to get control Xform Gain Scale\n" },

    { &kFull, "so", 0, 0.5, TRUE, 128, "" },
    { &kFull, "so", 0, 1.0, TRUE, 255, "" },
    { &kFull, "so", 0, 0.0, TRUE, 0, "" },
    { &kFull, "so", 0, 1.2, FALSE, -1,
      "ERROR zelk_xform_set_offset: Invalid gain offset value. Value '1.200000' is outside of range "
      "[0,1]\n" },
    { &kFull, "so", 0, -0.1, FALSE, -1,
      "ERROR zelk_xform_set_offset: Invalid gain offset value. Value '-0.100000' is outside of range "
      "[0,1]\n" },
    { &kFull, "so", 0, NAN, FALSE, -1,
      "ERROR zelk_xform_set_offset: Invalid gain offset value. Value 'nan' is outside of range [0,1]\n" },
    /* The control's own range is not checked: the camera clamps 128 to its maximum. */
    { &kNarrow, "so", 0, 0.5, TRUE, 10, "" },
    { &kNoOffset, "so", 0, 0.5, FALSE, -1, "ERROR zelk_xform_set_offset: Failed to set offset\n" },
  };
  /* Each case opens its own camera, so one case's writes or control values cannot carry over into
     the next. */
  for (guint i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkV4l2Dev *camera = NULL;
    ZelkXformDevice *xform = open_camera (cases[i].camera, &camera);
    /* Clears the call log after opening, so written_value sees only the call under test. */
    fx_clear_log ();
    zt_debug_begin ();
    gboolean ok = FALSE;
    if (!strcmp (cases[i].op, "vs"))
      ok = zelk_xform_validate_scale (xform, cases[i].raw);
    else if (!strcmp (cases[i].op, "vo"))
      ok = zelk_xform_validate_offset (xform, cases[i].raw);
    else if (!strcmp (cases[i].op, "ss"))
      ok = zelk_xform_set_scale (xform, cases[i].value);
    else
      ok = zelk_xform_set_offset (xform, cases[i].value);
    gchar *log = zt_debug_end ();
    /* Fails by hand so the message names the case index and result. */
    if (ok != cases[i].ok)
      zt_fail (__FILE__, __LINE__, "case %u: ok %d", i, ok);
    ZT_EQ_STR (log, cases[i].log);
    /* A refused value must leave the camera untouched, and an accepted one must arrive as the
       expected raw value. */
    ZT_EQ_INT (written_value (), cases[i].written);
    g_free (log);
    close_camera (xform, camera);
  }

  /* A refused write, and the camera's scale control. */
  ZelkV4l2Dev *camera = NULL;
  /* A second test on one camera: a write the kernel refuses, then whether the scale control is
     reported. */
  ZelkXformDevice *xform = open_camera (&kFull, &camera);
  ZT_CHECK (zelk_xform_have_scale (xform));
  /* Makes the camera's control write fail with EIO, so the set call returns FALSE. */
  fk_inject (CAMERA, "VIDIOC_S_EXT_CTRLS", 1, EIO);
  zt_debug_begin ();
  ZT_CHECK (!zelk_xform_set_scale (xform, 1.0));
  gchar *log = zt_debug_end ();
  /* A containment check rather than an exact match, so other lines the failure logs do not matter. */
  ZT_CONTAINS (log, "ERROR zelk_xform_set_scale: Failed to set scale\n");
  g_free (log);
  /* Injected again before the offset write, which is a separate control call. */
  fk_inject (CAMERA, "VIDIOC_S_EXT_CTRLS", 1, EIO);
  zt_debug_begin ();
  ZT_CHECK (!zelk_xform_set_offset (xform, 0.5));
  log = zt_debug_end ();
  ZT_CONTAINS (log, "ERROR zelk_xform_set_offset: Failed to set offset\n");
  g_free (log);
  close_camera (xform, camera);
  /* The same query on a camera without the scale control has to report FALSE. */
  xform = open_camera (&kNoScale, &camera);
  ZT_CHECK (!zelk_xform_have_scale (xform));
  close_camera (xform, camera);

  /* With a NULL device, every entry point returns FALSE and logs its own assertion. */
  ZT_CHECK (!zelk_xform_validate_scale (NULL, 0));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_validate_scale: assertion 'xform' failed\n");
  ZT_CHECK (!zelk_xform_validate_offset (NULL, 0));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_validate_offset: assertion 'xform' failed\n");
  ZT_CHECK (!zelk_xform_set_scale (NULL, 1.0));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_set_scale: assertion 'xform' failed\n");
  ZT_CHECK (!zelk_xform_set_offset (NULL, 0.5));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_set_offset: assertion 'xform' failed\n");
  ZT_CHECK (!zelk_xform_have_scale (NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_have_scale: assertion 'xform' failed\n");
}

static void
test_uniform_map (void)
{
  /* The expected gains follow g = 255 × (K / p - offset), where K = m × (1 + offset), so the
     minimum pixel always gets 255. In the first row, 50 gives 255, 100 gives 255 × (2/3 - 1/3) =
     85, and 200 gives 0. With a zero offset, g is 255 × m / p. */
  static const struct {
    const Camera *camera;
    ZelkXformGainMode mode;
    guint n;
    guint8 pixels[6];
    gboolean ok;
    /* Both start at -1. An unknown mode fails before choosing, so they stay at -1. */
    gdouble scale, offset; /* chosen, also on a failure after the choice */
    guint8 gains[6];
    /* Each expected log ends with the Map Info line showing the smallest and largest gain in the
       map, or with the failure lines. */
    const char *log; /* after the input line */
  } cases[] = {
    /* Auto offset: scale 3, offset 1/3, K = 200 / 3. */
    { &kFull,
      ZELK_XFORM_GAIN_AUTO_OFFSET,
      4,
      { 50, 100, 200, 50 },
      TRUE,
      3.0,
      1.0 / 3.0,
      { 255, 85, 0, 255 },
      "INFO zelk_xform_gain_calculate_uniform_map: Scale: 3.000000, Offset: 0.333333\n"
      "INFO zelk_xform_gain_calculate_uniform_map: Map Info: min:0, max:255\n" },
    { &kWide,
      ZELK_XFORM_GAIN_ZERO_OFFSET,
      4,
      { 50, 100, 200, 50 },
      TRUE,
      4.0,
      0.0,
      { 255, 128, 64, 255 },
      "INFO zelk_xform_gain_calculate_uniform_map: Scale: 4.000000, Offset: 0.000000\n"
      "INFO zelk_xform_gain_calculate_uniform_map: Map Info: min:64, max:255\n" },
    /* Scale 4 is raw 0x10000, one beyond 0xFFFF. */
    { &kFull,
      ZELK_XFORM_GAIN_ZERO_OFFSET,
      4,
      { 50, 100, 200, 50 },
      FALSE,
      4.0,
      0.0,
      { 0 },
      "INFO zelk_xform_gain_calculate_uniform_map: Scale: 4.000000, Offset: 0.000000\n"
      "ERROR zelk_xform_gain_generate_map: Invalid gain scale value. Value '4.000000' is outside of range "
      "[0.000000,3.999939]\n"
      "ERROR zelk_xform_gain_calculate_uniform_map: Failed to generate gainmap\n" },
    { &kFull,
      ZELK_XFORM_GAIN_ZERO_OFFSET,
      4,
      { 50, 100, 150, 50 },
      TRUE,
      3.0,
      0.0,
      { 255, 128, 85, 255 },
      "INFO zelk_xform_gain_calculate_uniform_map: Scale: 3.000000, Offset: 0.000000\n"
      "INFO zelk_xform_gain_calculate_uniform_map: Map Info: min:85, max:255\n" },
    /* Pixel 0 gets gain 1; m = 1, M = 2. */
    { &kNoScale,
      ZELK_XFORM_GAIN_ZERO_OFFSET,
      3,
      { 0, 1, 2 },
      TRUE,
      1.0,
      0.0,
      { 1, 255, 128 },
      "INFO zelk_xform_gain_calculate_uniform_map: Device does not have gain scale control, using 1.\n"
      "INFO zelk_xform_gain_calculate_uniform_map: Scale: 1.000000, Offset: 0.000000\n"
      "DEBUG zelk_xform_gain_generate_map: The min must be greater than zero, setting to 1\n"
      "INFO zelk_xform_gain_calculate_uniform_map: Map Info: min:1, max:255\n" },
    /* A flat image: M = m + 1. */
    { &kFull,
      ZELK_XFORM_GAIN_ZERO_OFFSET,
      2,
      { 7, 7 },
      TRUE,
      8.0 / 7.0,
      0.0,
      { 255, 255 },
      "INFO zelk_xform_gain_calculate_uniform_map: Scale: 1.142857, Offset: 0.000000\n"
      "DEBUG zelk_xform_gain_generate_map: The max has a value smaller than or equal to the min, setting to "
      "min+1(8)\n"
      "INFO zelk_xform_gain_calculate_uniform_map: Map Info: min:255, max:255\n" },
    /* Without the scale control: scale 1 and offset m / (M - m) = 1/3. */
    { &kNoScale,
      ZELK_XFORM_GAIN_AUTO_OFFSET,
      4,
      { 50, 100, 200, 50 },
      TRUE,
      1.0,
      1.0 / 3.0,
      { 255, 85, 0, 255 },
      "INFO zelk_xform_gain_calculate_uniform_map: Device does not have gain scale control, using 1.\n"
      "INFO zelk_xform_gain_calculate_uniform_map: Scale: 1.000000, Offset: 0.333333\n"
      "INFO zelk_xform_gain_calculate_uniform_map: Map Info: min:0, max:255\n" },
    /* ... which is raw 85, outside [0, 10]. */
    { &kNarrow,
      ZELK_XFORM_GAIN_AUTO_OFFSET,
      4,
      { 50, 100, 200, 50 },
      FALSE,
      1.0,
      1.0 / 3.0,
      { 0 },
      "INFO zelk_xform_gain_calculate_uniform_map: Device does not have gain scale control, using 1.\n"
      "INFO zelk_xform_gain_calculate_uniform_map: Scale: 1.000000, Offset: 0.333333\n"
      "ERROR zelk_xform_gain_generate_map: Invalid gain map offset value. Value '0.333333' is outside of "
      "range "
      "[0.000000,0.039216]\n"
      "ERROR zelk_xform_gain_calculate_uniform_map: Failed to generate gainmap\n" },
    /* Offset 0 fits the narrow range. */
    { &kNarrow,
      ZELK_XFORM_GAIN_ZERO_OFFSET,
      2,
      { 100, 200 },
      TRUE,
      1.0,
      0.0,
      { 255, 128 },
      "INFO zelk_xform_gain_calculate_uniform_map: Device does not have gain scale control, using 1.\n"
      "INFO zelk_xform_gain_calculate_uniform_map: Scale: 1.000000, Offset: 0.000000\n"
      "INFO zelk_xform_gain_calculate_uniform_map: Map Info: min:128, max:255\n" },
    /* Scale 255 is raw 4177920, beyond 0xFFFF. */
    { &kFull,
      ZELK_XFORM_GAIN_ZERO_OFFSET,
      2,
      { 1, 255 },
      FALSE,
      255.0,
      0.0,
      { 0 },
      "INFO zelk_xform_gain_calculate_uniform_map: Scale: 255.000000, Offset: 0.000000\n"
      "ERROR zelk_xform_gain_generate_map: Invalid gain scale value. Value '255.000000' is outside of range "
      "[0.000000,3.999939]\n"
      "ERROR zelk_xform_gain_calculate_uniform_map: Failed to generate gainmap\n" },
    { &kNoOffset,
      ZELK_XFORM_GAIN_ZERO_OFFSET,
      2,
      { 100, 200 },
      FALSE,
      2.0,
      0.0,
      { 0 },
      "INFO zelk_xform_gain_calculate_uniform_map: Scale: 2.000000, Offset: 0.000000\n"
      "ERROR zelk_xform_gain_generate_map: Device does not provide gain map offset control\n"
      "ERROR zelk_xform_gain_calculate_uniform_map: Failed to generate gainmap\n" },
    { &kNoStage,
      ZELK_XFORM_GAIN_ZERO_OFFSET,
      2,
      { 100, 200 },
      FALSE,
      2.0,
      0.0,
      { 0 },
      "INFO zelk_xform_gain_calculate_uniform_map: Scale: 2.000000, Offset: 0.000000\n"
      "DEBUG get_active_subdev: 'Gain' is not open, passing\n"
      "ERROR zelk_xform_gain_calculate_uniform_map: Failed to generate gainmap\n" },
    { &kFull,
      (ZelkXformGainMode) 7,
      2,
      { 100, 200 },
      FALSE,
      -1.0,
      -1.0,
      { 0 },
      "ERROR zelk_xform_gain_calculate_uniform_map: Unhandled scale-offset mode 7\n" },
  };
  /* Each case opens a new camera, builds a one-row image from its pixels and checks the choice,
     the log and the map. */
  for (guint i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkV4l2Dev *camera = NULL;
    ZelkXformDevice *xform = open_camera (cases[i].camera, &camera);
    ZelkArray *image = row_image (cases[i].pixels, cases[i].n);
    gdouble scale = -1.0, offset = -1.0;
    ZelkXformGainMap *map = NULL;
    /* Clears the call log so the counts below cover only this computation. */
    fx_clear_log ();
    zt_debug_begin ();
    const gboolean ok =
        zelk_xform_gain_calculate_uniform_map (xform, image, &offset, &scale, &map, cases[i].mode);
    gchar *log = zt_debug_end ();
    /* The scale and offset are checked on failures too, since a case can fail after the choice has
       been stored. */
    if (ok != cases[i].ok || !CLOSE (scale, cases[i].scale) || !CLOSE (offset, cases[i].offset))
      zt_fail (__FILE__, __LINE__, "case %u: ok %d scale %f offset %f", i, ok, scale, offset);
    /* The input line first, then what the case expects. */
    ZT_CHECK (g_str_has_prefix (log, "INFO zelk_xform_gain_calculate_uniform_map: Input info: min:"));
    /* Skips the first line, whose numbers depend on the input statistics and are checked
       separately. The prefix check above ensures that line exists. */
    ZT_EQ_STR (strchr (log, '\n') + 1, cases[i].log);
    if (ok) {
      guint w = 0, h = 0;
      /* The map takes its size from the image: n wide and 1 high. */
      ZT_CHECK (zelk_xform_gain_map_get_dimensions (map, &w, &h));
      ZT_EQ_UINT (w, cases[i].n);
      ZT_EQ_UINT (h, 1);
      /* Compares the map's bytes directly with the expected gains. */
      ZT_EQ_MEM (zelk_array_get_data (map->array), cases[i].gains, cases[i].n);
    } else {
      /* A failure leaves the map pointer NULL, even when the choice was made. */
      ZT_CHECK (map == NULL);
    }
    /* Nothing reaches the camera's controls or the stage. */
    ZT_EQ_UINT (fx_count_calls (CAMERA, "VIDIOC_S_EXT_CTRLS"), 0);
    ZT_EQ_UINT (fx_count_calls (GAIN, "VIDIOC_QBUF"), 0);
    g_free (log);
    zelk_xform_gain_map_free (map);
    zelk_array_unref (image);
    close_camera (xform, camera);
  }
}

static void
test_uniform_map_input (void)
{
  ZelkV4l2Dev *camera = NULL;
  ZelkXformDevice *xform = open_camera (&kWide, &camera);
  gdouble scale = 0, offset = 0;
  ZelkXformGainMap *map = NULL;

  /* The input line in full: ratio max / min, population deviation. */
  static const guint8 pixels[] = { 50, 100, 200, 50 };
  ZelkArray *image = row_image (pixels, 4);
  zt_debug_begin ();
  ZT_CHECK (zelk_xform_gain_calculate_uniform_map (xform, image, &offset, &scale, &map,
                                                   ZELK_XFORM_GAIN_ZERO_OFFSET));
  gchar *log = zt_debug_end ();
  /* The input line gives min 50, max 200, ratio 200 / 50 = 4 and average 400 / 4 = 100. The
     squared deviations are 2500, 0, 10000 and 2500, which sum to 15000. Divided by 4 and
     square-rooted, that gives 61.237244. */
  ZT_CHECK (g_str_has_prefix (
      log, "INFO zelk_xform_gain_calculate_uniform_map: Input info: min:50, max:200, ratio: "
           "4.000000 avg:100.000000, stddev:61.237244\n"));
  g_free (log);
  zelk_xform_gain_map_free (map);
  map = NULL;
  zelk_array_unref (image);

  /* Shapes the map cannot take: each fails after the choice, with its own reason. */
  static const struct {
    guint ele_size, dims, depth;
    const char *reason;
  } shapes[] = {
    { 2, 2, 1, "ERROR zelk_xform_gain_generate_map: Cannot handle array with element size != 1\n" },
    { 1, 3, 2, "ERROR zelk_xform_gain_generate_map: Can only handle arrays with a depth of 1\n" },
    { 1, 1, 1, "ERROR zelk_xform_gain_generate_map: Unhandled dimensions 1\n" },
  };
  /* Each shape is rejected after the input line, and then the uniform-map failure line follows. */
  for (guint i = 0; i < G_N_ELEMENTS (shapes); i++) {
    image = zelk_array_new (shapes[i].ele_size);
    /* A one-dimensional array of four elements. The others are 2 × 2 with the given depth. */
    if (shapes[i].dims == 1)
      ZT_CHECK (zelk_array_resize (image, 4));
    else
      ZT_CHECK (zelk_array_set_3d_dims (image, 2, 2, shapes[i].depth));
    /* Fills the whole buffer by its byte size, so the two-byte elements are set too. */
    memset (zelk_array_get_data (image), 100, zelk_array_get_size (image));
    zt_debug_begin ();
    ZT_CHECK (!zelk_xform_gain_calculate_uniform_map (xform, image, &offset, &scale, &map,
                                                      ZELK_XFORM_GAIN_ZERO_OFFSET));
    log = zt_debug_end ();
    ZT_CHECK (map == NULL);
    gchar *expected = g_strconcat (shapes[i].reason,
                                   "ERROR zelk_xform_gain_calculate_uniform_map: Failed to generate "
                                   "gainmap\n",
                                   NULL);
    /* A suffix check, because the input and choice lines come before the reason. */
    ZT_CHECK (g_str_has_suffix (log, expected));
    g_free (expected);
    g_free (log);
    zelk_array_unref (image);
  }

  /* A (h, w, 1) image gives a map of the same dimensions. */
  image = NULL;
  /* Six pixels of 90 with one set to 180. That gives m = 90, M = 180 and a zero-offset scale of 2. */
  ZT_CHECK (zelk_array_new_image (1, 3, 2, 1, ZELK_ARRAY_LE, &image));
  memset (zelk_array_get_data (image), 90, 6);
  *(guint8 *) zelk_array_get_3d_element_pointer (image, 2, 1, 0) = 180;
  ZT_CHECK (zelk_xform_gain_calculate_uniform_map (xform, image, &offset, &scale, &map,
                                                   ZELK_XFORM_GAIN_ZERO_OFFSET));
  ZT_EQ_UINT (zelk_array_get_nr_dims (map->array), 3);
  /* The minimum pixel gets 255, and the doubled one gets 255 × 90 / 180 = 127.5, which rounds to
     128. */
  ZT_EQ_UINT (*zelk_xform_gain_map_get_val_ptr (map, 0, 0), 255);
  ZT_EQ_UINT (*zelk_xform_gain_map_get_val_ptr (map, 2, 1), 128);
  /* The map fits the stage only when it has the stage's size; writing checks that. */
  zelk_xform_gain_map_free (map);
  map = NULL;

  /* An empty image has no histogram. */
  ZelkArray *empty = zelk_array_new (1);
  ZT_CHECK (!zelk_xform_gain_calculate_uniform_map (xform, empty, &offset, &scale, &map,
                                                    ZELK_XFORM_GAIN_AUTO_OFFSET));
  ZT_CHECK (map == NULL);
  zelk_array_unref (empty);

  /* Guards. */
  ZT_CHECK (!zelk_xform_gain_calculate_uniform_map (xform, image, &offset, NULL, &map,
                                                    ZELK_XFORM_GAIN_AUTO_OFFSET));
  ZT_GLIB_LOG_IS (
      "CRITICAL zelk_xform_gain_calculate_uniform_map: assertion 'xform && inp_array && res_scale && "
      "res_offset && ZELK_DOUBLE_PTR_CHECK(res_map)' failed\n");
  /* A map that is already in place also trips the guard. The check below shows the pointer was not
     replaced. */
  map = zelk_xform_gain_map_new (2, 2);
  ZelkXformGainMap *held = map;
  ZT_CHECK (!zelk_xform_gain_calculate_uniform_map (xform, image, &offset, &scale, &map,
                                                    ZELK_XFORM_GAIN_AUTO_OFFSET));
  ZT_GLIB_LOG_IS (
      "CRITICAL zelk_xform_gain_calculate_uniform_map: assertion 'xform && inp_array && res_scale && "
      "res_offset && ZELK_DOUBLE_PTR_CHECK(res_map)' failed\n");
  ZT_CHECK (map == held);
  zelk_xform_gain_map_free (held);
  zelk_array_unref (image);
  close_camera (xform, camera);
}

static void
test_vignetting (void)
{
  /* lens_px = 0.1 * 1000 / 2 = 50; the corner (0, 0) is 40 from the centre (32, 24):
   * 255 * (50^2 / (50^2 + 40^2))^2 = 94.8. */
  static const struct {
    ZelkXformGainMode mode;
    gdouble scale, offset;
    guint8 centre, corner;
  } cases[] = {
    { ZELK_XFORM_GAIN_ZERO_OFFSET, 255.0 / 95.0, 0.0, 95, 255 },
    /* scale r - 1 = 160 / 95, offset r / s - 1 = 95 / 160. */
    { ZELK_XFORM_GAIN_AUTO_OFFSET, 160.0 / 95.0, 95.0 / 160.0, 0, 255 },
  };
  /* The stage is 64 x 48, so the centre is (32, 24) and the synthetic lens image spans 255 at the
     centre to 95 at the corner. */
  for (guint i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkV4l2Dev *camera = NULL;
    ZelkXformDevice *xform = open_camera (&kFull, &camera);
    gdouble scale = 0, offset = 0;
    ZelkXformGainMap *map = NULL;
    fx_clear_log ();
    zt_debug_begin ();
    /* The focal length is 0.1 and the pixel size is 2.0, giving lens_px = 50. */
    ZT_CHECK (zelk_xform_gain_calc_vignetting_corr (xform, &offset, &scale, &map, cases[i].mode, 0.1, 2.0));
    gchar *log = zt_debug_end ();
    /* The synthetic image is passed through the uniform-map computation, which reports its min and
       max as 95 and 255. */
    ZT_CHECK (
        g_str_has_prefix (log, "INFO zelk_xform_gain_calculate_uniform_map: Input info: min:95, max:255, "));
    g_free (log);
    ZT_CHECK (CLOSE (scale, cases[i].scale));
    ZT_CHECK (CLOSE (offset, cases[i].offset));
    guint w = 0, h = 0;
    ZT_CHECK (zelk_xform_gain_map_get_dimensions (map, &w, &h));
    ZT_EQ_UINT (w, 64);
    ZT_EQ_UINT (h, 48);
    /* In zero-offset mode the darkest point, the corner, gets 255, and the centre gets 255 × 95 /
       255 = 95. In auto mode the centre drops to 0. */
    ZT_EQ_UINT (*zelk_xform_gain_map_get_val_ptr (map, 32, 24), cases[i].centre);
    ZT_EQ_UINT (*zelk_xform_gain_map_get_val_ptr (map, 0, 0), cases[i].corner);
    /* The frame size comes from the output node's format, and the map fits it. */
    char *calls = fk_call_log (GAIN);
    ZT_CONTAINS (calls, "\"op\":\"VIDIOC_G_FMT\"");
    /* Buffer type 2 is the V4L2 video output type, so the size is read from the stage's output
       format. */
    ZT_CONTAINS (calls, "\"type\":2");
    fk_free (calls);
    /* The map has the stage's size, so writing it to the stage succeeds. */
    ZT_CHECK (zelk_xform_write_gain (xform, map));
    zelk_xform_gain_map_free (map);
    close_camera (xform, camera);
  }

  /* Each failure happens before any computation, so the outputs keep their starting values. */
  static const struct {
    const Camera *camera;
    gboolean fail_query;
    const char *log;
  } failures[] = {
    { &kNoStage, FALSE, "DEBUG get_active_subdev: 'Gain' is not open, passing\n" },
    { &kFull, TRUE, "ERROR zelk_xform_gain_calc_vignetting_corr: Failed to get format from v4l2 device\n" },
    { &kNoFrame, FALSE,
      "ERROR zelk_xform_gain_calc_vignetting_corr: Failed to get format from v4l2 device\n" },
  };
  for (guint i = 0; i < G_N_ELEMENTS (failures); i++) {
    ZelkV4l2Dev *camera = NULL;
    ZelkXformDevice *xform = open_camera (failures[i].camera, &camera);
    /* Makes the stage's format query fail with EIO, even though the stage exists. */
    if (failures[i].fail_query)
      fk_inject (GAIN, "VIDIOC_G_FMT", 1, EIO);
    gdouble scale = -1, offset = -1;
    ZelkXformGainMap *map = NULL;
    zt_debug_begin ();
    ZT_CHECK (!zelk_xform_gain_calc_vignetting_corr (xform, &offset, &scale, &map,
                                                     ZELK_XFORM_GAIN_AUTO_OFFSET, 0.1, 2.0));
    gchar *log = zt_debug_end ();
    /* An exact match, so no uniform-map lines may appear for these failures. */
    ZT_EQ_STR (log, failures[i].log);
    /* Nothing is stored on failure: the map stays NULL and the scale and offset stay -1. */
    ZT_CHECK (map == NULL && scale == -1 && offset == -1);
    g_free (log);
    close_camera (xform, camera);
  }

  /* The builder reads the same format: no frame, no map. */
  ZelkV4l2Dev *frameless = NULL;
  ZelkXformDevice *no_frame = open_camera (&kNoFrame, &frameless);
  ZelkXformGainMap *built = NULL;
  zt_debug_begin ();
  /* Like the vignetting correction, the builder fails on a zero-size frame and stores no map. */
  ZT_CHECK (!zelk_xform_build_gain_map (no_frame, 1, &built));
  gchar *built_log = zt_debug_end ();
  ZT_EQ_STR (built_log, "ERROR zelk_xform_build_gain_map: Failed to create gain map\n");
  ZT_CHECK (built == NULL);
  g_free (built_log);
  close_camera (no_frame, frameless);

  /* No lens: a focal length or pixel size of 0, negative or not a number. */
  static const gdouble lenses[][2] = {
    { 0.0, 2.0 }, { -0.1, 2.0 }, { 0.1, 0.0 }, { NAN, 2.0 }, { 0.1, NAN }
  };
  ZelkV4l2Dev *camera = NULL;
  ZelkXformDevice *xform = open_camera (&kFull, &camera);
  for (guint i = 0; i < G_N_ELEMENTS (lenses); i++) {
    gdouble scale = 0, offset = 0;
    ZelkXformGainMap *map = NULL;
    /* One camera serves every lens, since the guard fails before the device is used. */
    ZT_CHECK (!zelk_xform_gain_calc_vignetting_corr (
        xform, &offset, &scale, &map, ZELK_XFORM_GAIN_AUTO_OFFSET, lenses[i][0], lenses[i][1]));
    ZT_GLIB_LOG_IS (
        "CRITICAL zelk_xform_gain_calc_vignetting_corr: assertion 'xform && (lens_px > 0) && res_scale && "
        "res_offset && ZELK_DOUBLE_PTR_CHECK(res_map)' failed\n");
  }
  close_camera (xform, camera);
}

static ZelkXformGainMap *
filled_map (guint width, guint height, guint8 value)
{
  ZelkXformGainMap *map = zelk_xform_gain_map_new (width, height);
  /* Fills width × height bytes, so the gain map has one-byte elements. */
  memset (zelk_array_get_data (map->array), value, width * height);
  return map;
}

static void
test_compare (void)
{
  /* Every pixel differs by 5, so the mean difference is 5. */
  ZelkXformGainMap *a = filled_map (4, 4, 255), *b = filled_map (4, 4, 250);
  gfloat average = -1;
  ZT_CHECK (zelk_xform_gain_compare (a, b, &average));
  ZT_CHECK (average == 5.0f);
  /* The difference counts both ways, and the mean is over every pixel. */
  *zelk_xform_gain_map_get_val_ptr (b, 3, 3) = 255;
  *zelk_xform_gain_map_get_val_ptr (a, 0, 0) = 0;
  ZT_CHECK (zelk_xform_gain_compare (a, b, &average));
  /* 14 pixels still differ by 5, (3, 3) now differs by 0, and (0, 0) differs by |0 - 250| = 250.
     That gives (70 + 250) / 16 = 20. */
  ZT_CHECK (average == (14 * 5 + 250) / 16.0f);
  /* A NULL average is accepted, and a map compares with itself. */
  ZT_CHECK (zelk_xform_gain_compare (a, a, NULL));

  /* Each has 12 pixels against a's 16. They differ from a in the height alone and in the width
     alone. */
  ZelkXformGainMap *c = filled_map (4, 3, 255), *d = filled_map (3, 4, 255);
  static const char kMismatch[] = "ERROR zelk_xform_gain_compare: Map sizes don't match\n";
  ZelkXformGainMap *others[] = { c, d };
  for (guint i = 0; i < G_N_ELEMENTS (others); i++) {
    average = -1;
    zt_debug_begin ();
    ZT_CHECK (!zelk_xform_gain_compare (a, others[i], &average));
    gchar *log = zt_debug_end ();
    ZT_EQ_STR (log, kMismatch);
    /* A size mismatch leaves the average untouched. */
    ZT_CHECK (average == -1);
    g_free (log);
  }
  /* A NULL map trips the guard instead of the size check. */
  ZT_CHECK (!zelk_xform_gain_compare (a, NULL, &average));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_gain_compare: assertion 'gain1 && gain2' failed\n");
  zelk_xform_gain_map_free (a);
  zelk_xform_gain_map_free (b);
  zelk_xform_gain_map_free (c);
  zelk_xform_gain_map_free (d);
}

/* The all-NULL row marks the end of the list. */
const ZtCase zt_cases[] = {
  { "XformGain", "ScaleAndOffsetChoice", test_scale_and_offset_choice },
  { "XformGain", "Controls", test_controls },
  { "XformGain", "UniformMap", test_uniform_map },
  { "XformGain", "UniformMapInput", test_uniform_map_input },
  { "XformGain", "Vignetting", test_vignetting },
  { "XformGain", "Compare", test_compare },
  { NULL, NULL, NULL },
};
