// Gain computations: the gain stage's scale and offset controls, uniform maps from a grey
// image, a synthetic vignetting correction and map comparison.
#include "../xform-private.hpp"

#include <algorithm>

#include "zelk/zelk-geometry.h"

ZELK_DEFINE_MODULE_LOGGER(gain_core_log)
#define LOG(level, ...) ZELK_MODULE_LOG(gain_core_log, level, __VA_ARGS__)

namespace {

// Both controls are looked up by these names in the camera's control list; generate_map and the
// validate and set functions below take their ranges from there.
constexpr const gchar *kScaleControl = "Xform Gain Scale";
constexpr const gchar *kOffsetControl = "Extra Gain for Gain Map";
// One in raw scale units: zelk_xform_convert_scale divides by it, so raw 0x4000 reads as 1.0 and
// raw 0x6000 as 1.5.
constexpr guint kScaleOne = 0x4000;
// One in raw offset units: raw 255 reads as offset 1.0 and raw 51 as 0.2.
constexpr guint kOffsetOne = 255;
// The gain byte for a gain of 1.0; gains in [0, 1] become bytes in [0, 255].
constexpr gdouble kGainMax = 255.0;

// The bounds the computations work with: the minimum never 0, the maximum above it.
struct Bounds {
  gdouble m;
  gdouble M;
};

// Same clamping that generate_map applies to its own min and max: bounds(0, 0) gives {1, 2} and
// bounds(10, 5) gives {10, 11}, so M/m is always finite and above 1.
Bounds bounds(guint min, guint max) noexcept
{
  const gdouble m = min == 0 ? 1.0 : static_cast<gdouble>(min);
  const gdouble M = m < max ? static_cast<gdouble>(max) : m + 1.0;
  return {m, M};
}

// A raw value as the driver compares it: signed.
gint32 to_raw(guint scale, gdouble value) noexcept
{
  return static_cast<gint32>(zelk_math_double_to_raw(scale, value));
}

gboolean in_range(gint32 raw, gint32 minimum, gint32 maximum) noexcept
{
  // Both ends are inclusive, like the control's minimum and maximum.
  return raw >= minimum && raw <= maximum;
}

// Warns when the offset pushes the gain of the brightest pixel above 1.
void test_offset(gdouble offset, gdouble scale, gdouble m, gdouble M) noexcept
{
  // Only logs; the values go on unchanged. Example: m 100, M 200, offset 0.5, scale 1 gives R
  // 1.33; the scale is not above R, so B = 100/100 = 1 and the limit is 1.005, and no warning is
  // given.
  const gdouble R = M / m / (1.0 + offset);
  const gdouble B = scale > R ? 1.0 / scale : m / (M - m);
  const gdouble limit = B + B / M;
  if (offset >= limit)
    LOG(ZELK_DEBUG_WARNING, "Offset value %f is too high (max: %f), makes G(max) > 1", offset, limit);
}

gboolean compute_gain_map(ZelkArray *image, ZelkArray *out, gdouble offset, gdouble scale, gdouble m,
                          gdouble M) noexcept
{
  // Refused because S divides by the scale.
  g_return_val_if_fail(scale, FALSE);
  // Each pixel p gets clamp((K/p - offset) * S, 0, 1). With S 1, pixels at or below m get full
  // gain and brighter ones proportionally less; S only shrinks the gains when the scale exceeds R.
  const gdouble R = M / m / (1.0 + offset);
  const gdouble K = (1.0 + offset) * m;
  const gdouble S = scale > R ? R / scale : 1.0;
  zelk_array_swap_endianness(image, ZELK_ARRAY_LE);
  const guint elements = zelk_array_get_elements(image);
  for (guint i = 0; i < elements; i++) {
    auto *pixel = static_cast<const guint8 *>(zelk_array_get_element_pointer(image, i));
    auto *gain = static_cast<guint8 *>(zelk_array_get_element_pointer(out, i));
    // out must have at least as many elements as image; a null pointer from either ends the pass
    // with FALSE, leaving out partly written for the caller to drop.
    if (!pixel || !gain) {
      LOG(ZELK_DEBUG_ERROR, "Unable to retrieve pointer for pos '%u'", i);
      return FALSE;
    }
    // A zero pixel would divide K by zero; it gets the smallest non-zero gain byte instead.
    if (*pixel == 0) {
      *gain = 1;
      continue;
    }
    const gdouble g = std::clamp((K / *pixel - offset) * S, 0.0, 1.0);
    *gain = static_cast<guint8>(zelk_math_round(kGainMax * g));
  }
  return TRUE;
}

gboolean zelk_xform_gain_generate_map(ZelkXformDevice *xform, ZelkArray *inp, gdouble offset, gdouble scale, guint min,
                                      guint max, ZelkArray **res) noexcept
{
  g_return_val_if_fail(xform && inp && ZELK_DOUBLE_PTR_CHECK(res), FALSE);
  ZelkXformSubdev *sd = NULL;
  // The gain stage must be open: its element size sizes the output array below.
  if (!get_active_subdev(xform, ZELK_XFORM_SUBDEV_GAIN, &sd))
    return FALSE;
  gint32 lo = 0, hi = 0;
  // The offset control must exist; the scale control is optional, and without it only a scale of
  // exactly 1.0 is accepted.
  if (!get_control_info(xform, kOffsetControl, &lo, &hi, NULL)) {
    LOG(ZELK_DEBUG_ERROR, "Device does not provide gain map offset control");
    return FALSE;
  }
  // Ranges are compared in raw units, after converting with the same one-values the set functions
  // use.
  if (!in_range(to_raw(kOffsetOne, offset), lo, hi)) {
    LOG(ZELK_DEBUG_ERROR, "Invalid gain map offset value. Value '%f' is outside of range [%f,%f]", offset,
        zelk_math_raw_to_double(lo, kOffsetOne), zelk_math_raw_to_double(hi, kOffsetOne));
    return FALSE;
  }
  if (get_control_info(xform, kScaleControl, &lo, &hi, NULL)) {
    if (!in_range(to_raw(kScaleOne, scale), lo, hi)) {
      LOG(ZELK_DEBUG_ERROR, "Invalid gain scale value. Value '%f' is outside of range [%f,%f]", scale,
          zelk_math_raw_to_double(lo, kScaleOne), zelk_math_raw_to_double(hi, kScaleOne));
      return FALSE;
    }
  } else if (scale != 1.0) {
    LOG(ZELK_DEBUG_ERROR, "Invalid gain scale value. Device does not provide scale so the value has to be identity");
    return FALSE;
  }
  // Same clamping as bounds(), done inline so each adjustment is logged: a min of 0 becomes 1, and
  // a max at or below the min becomes min + 1.
  gdouble m = min, M = max;
  if (m == 0) {
    LOG(ZELK_DEBUG_DEBUG, "The min must be greater than zero, setting to 1");
    m = 1;
  }
  if (M <= m) {
    M = m + 1;
    LOG(ZELK_DEBUG_DEBUG, "The max has a value smaller than or equal to the min, setting to min+1(%u)",
        static_cast<guint>(M));
  }
  // Only one-byte images of shape (height, width) or (height, width, 1) are mapped; the depth is
  // checked only for three dimensions, and the dimension count after that.
  if (zelk_array_get_element_size(inp) != 1) {
    LOG(ZELK_DEBUG_ERROR, "Cannot handle array with element size != 1");
    return FALSE;
  }
  const guint dims = zelk_array_get_nr_dims(inp);
  if (dims == 3 && zelk_array_get_nth_dim_size(inp, 2) != 1) {
    LOG(ZELK_DEBUG_ERROR, "Can only handle arrays with a depth of 1");
    return FALSE;
  }
  if (dims != 2 && dims != 3) {
    LOG(ZELK_DEBUG_ERROR, "Unhandled dimensions %u", dims);
    return FALSE;
  }
  test_offset(offset, scale, m, M);
  guint width = 0, height = 0;
  zelk_xform::array_dimensions(inp, &width, &height);
  ZelkArray *out = NULL;
  // The output is zeroed, with the gain stage's element size and the input's width and height.
  if (!zelk_xform::new_array(&out, sd->ele_size, width, height))
    return FALSE;
  // A three-dimensional input gets a three-dimensional output of depth 1, so both are indexed
  // alike; on any failure the output is dropped and *res is left untouched.
  if ((dims == 3 && !zelk_array_set_3d_dims(out, width, height, 1)) ||
      !compute_gain_map(inp, out, offset, scale, m, M)) {
    zelk_array_unref(out);
    return FALSE;
  }
  *res = out;
  return TRUE;
}

// A raw value against the control's range; the messages name the public caller.
gboolean validate_raw(const gchar *func, ZelkXformDevice *xform, const gchar *control, const gchar *what,
                      gint value) noexcept
{
  gint32 lo = 0, hi = 0;
  if (!get_control_info(xform, control, &lo, &hi, NULL)) {
    ZELK_MODULE_LOG_AS(gain_core_log, func, ZELK_DEBUG_ERROR, "Failed to get control %s", control);
    return FALSE;
  }
  // value is already raw and is compared as given, without conversion.
  if (!in_range(value, lo, hi)) {
    ZELK_MODULE_LOG_AS(gain_core_log, func, ZELK_DEBUG_ERROR,
                       "Invalid gain %s value. Value '%u' is outside of range [%d,%d]", what, static_cast<guint>(value),
                       lo, hi);
    return FALSE;
  }
  return TRUE;
}

gdouble lens_factor(gdouble value) noexcept
{
  // NaN becomes 0, which leads to a lens factor of 0 or a non-finite one; both are refused by the
  // vignetting precondition. Infinities pass through unchanged.
  return std::isnan(value) ? 0.0 : value;
}

}  // namespace

extern "C" {

gdouble zelk_xform_gain_calc_scale_auto_offset(guint min, guint max) noexcept
{
  const Bounds b = bounds(min, max);
  // Example: min 100, max 300 gives M/m 3 and scale 2; min 100, max 150 gives 0.5, raised to 1.
  return std::max(1.0, b.M / b.m - 1.0);
}

gdouble zelk_xform_gain_calc_scale_zero_offset(guint min, guint max) noexcept
{
  const Bounds b = bounds(min, max);
  // Example: min 100, max 300 gives 3; min 0, max 0 becomes bounds {1, 2} and gives 2.
  return b.M / b.m;
}

gdouble zelk_xform_gain_calc_offset(guint min, guint max, gdouble scale) noexcept
{
  // Not a number counts as no scale at all.
  if (std::isnan(scale))
    scale = 0.0;
  // Zero, and NaN turned into zero above, both fail here and return offset 0.
  g_return_val_if_fail(scale, 0.0);
  const Bounds b = bounds(min, max);
  const gdouble r = b.M / b.m;
  // A scale at or above M/m needs no offset.
  if (scale >= r)
    return 0.0;
  // Example: min 100, max 300, scale 2 gives r 3; since 2 > 1.5 the offset is 3/2 - 1 = 0.5. With
  // scale 1, 1 ≤ 1.5, so the offset is 100/200 = 0.5.
  gdouble offset = scale <= r / 2 ? b.m / (b.M - b.m) : r / scale - 1.0;
  // Only the first branch can leave [0, 1]: min 100, max 150, scale 0.5 gives r 1.5; since 0.5 ≤
  // 0.75 the offset is 100/50 = 2, clamped to 1.
  if (offset < 0.0 || offset > 1.0) {
    LOG(ZELK_DEBUG_WARNING,
        "Clamping gain offset out of range: %f [%f, %f], resulting xform gain won't be completely uniform", offset, 0.0,
        1.0);
    offset = std::clamp(offset, 0.0, 1.0);
  }
  return offset;
}

gboolean zelk_xform_validate_scale(ZelkXformDevice *xform, gint value) noexcept
{
  g_return_val_if_fail(xform, FALSE);
  // value is raw; failures are logged under this function's name, not validate_raw's.
  return validate_raw(__func__, xform, kScaleControl, "scale", value);
}

gboolean zelk_xform_validate_offset(ZelkXformDevice *xform, gint value) noexcept
{
  g_return_val_if_fail(xform, FALSE);
  return validate_raw(__func__, xform, kOffsetControl, "offset", value);
}

gdouble zelk_xform_convert_scale(guint value) noexcept
{
  return static_cast<gdouble>(value) / kScaleOne;
}

gdouble zelk_xform_convert_offset(guint value) noexcept
{
  return static_cast<gdouble>(value) / kOffsetOne;
}

gboolean zelk_xform_have_scale(ZelkXformDevice *xform) noexcept
{
  // Tests only whether the control exists; its range is not read.
  g_return_val_if_fail(xform, FALSE);
  return get_control_info(xform, kScaleControl, NULL, NULL, NULL);
}

gboolean zelk_xform_set_scale(ZelkXformDevice *xform, gdouble scale) noexcept
{
  g_return_val_if_fail(xform, FALSE);
  gint32 lo = 0, hi = 0;
  if (!get_control_info(xform, kScaleControl, &lo, &hi, NULL)) {
    LOG(ZELK_DEBUG_ERROR, "Failed to get control %s", kScaleControl);
    return FALSE;
  }
  // Not a number has no raw value; it would otherwise be written as 0.
  const gint32 raw = to_raw(kScaleOne, scale);
  // The range is checked in raw units, so it is the converted value that must lie within the
  // control's minimum and maximum.
  if (std::isnan(scale) || !in_range(raw, lo, hi)) {
    LOG(ZELK_DEBUG_ERROR, "Invalid gain scale value. Value '%f' is outside of range [%f,%f]", scale,
        zelk_math_raw_to_double(lo, kScaleOne), zelk_math_raw_to_double(hi, kScaleOne));
    return FALSE;
  }
  if (!set_s32_ctrl(xform, kScaleControl, raw)) {
    LOG(ZELK_DEBUG_ERROR, "Failed to set scale");
    return FALSE;
  }
  return TRUE;
}

gboolean zelk_xform_set_offset(ZelkXformDevice *xform, gdouble offset) noexcept
{
  g_return_val_if_fail(xform, FALSE);
  // Written so that not a number is refused too.
  if (!(offset >= 0.0 && offset <= 1.0)) {
    LOG(ZELK_DEBUG_ERROR, "Invalid gain offset value. Value '%f' is outside of range [%d,%d]", offset, 0, 1);
    return FALSE;
  }
  if (!set_s32_ctrl(xform, kOffsetControl, to_raw(kOffsetOne, offset))) {
    LOG(ZELK_DEBUG_ERROR, "Failed to set offset");
    return FALSE;
  }
  return TRUE;
}

gboolean zelk_xform_gain_calculate_uniform_map(ZelkXformDevice *xform, ZelkArray *inp_array, gdouble *res_offset,
                                               gdouble *res_scale, ZelkXformGainMap **res_map,
                                               ZelkXformGainMode mode) noexcept
{
  g_return_val_if_fail(xform && inp_array && res_scale && res_offset && ZELK_DOUBLE_PTR_CHECK(res_map), FALSE);
  ZelkArrayHist *hist = NULL;
  // The input's minimum and maximum from this histogram drive both the scale and offset choice and
  // the map itself.
  if (!zelk_array_calc_flattened_histogram(inp_array, &hist, 0))
    return FALSE;
  const guint min = static_cast<guint32>(hist->min), max = static_cast<guint32>(hist->max);
  LOG(ZELK_DEBUG_INFO, "Input info: min:%ld, max:%ld, ratio: %f avg:%f, stddev:%f", static_cast<long>(hist->min),
      static_cast<long>(hist->max), static_cast<gdouble>(max) / min, hist->average, hist->stddev);
  // Only min and max are kept, so the histogram is freed here and the variable is reused for the
  // map's histogram below.
  zelk_array_free_hist(hist);
  hist = NULL;

  gdouble scale = 1.0, offset = 0.0;
  // AUTO_OFFSET picks a scale and then an offset; ZERO_OFFSET picks a scale only and keeps offset
  // 0. Without a scale control the scale stays 1, and AUTO_OFFSET still derives an offset from it.
  switch (mode) {
  case ZELK_XFORM_GAIN_AUTO_OFFSET:
  case ZELK_XFORM_GAIN_ZERO_OFFSET:
    if (!zelk_xform_have_scale(xform))
      LOG(ZELK_DEBUG_INFO, "Device does not have gain scale control, using 1.");
    else if (mode == ZELK_XFORM_GAIN_AUTO_OFFSET)
      scale = zelk_xform_gain_calc_scale_auto_offset(min, max);
    else
      scale = zelk_xform_gain_calc_scale_zero_offset(min, max);
    if (mode == ZELK_XFORM_GAIN_AUTO_OFFSET)
      offset = zelk_xform_gain_calc_offset(min, max, scale);
    break;
  default:
    LOG(ZELK_DEBUG_ERROR, "Unhandled scale-offset mode %d", static_cast<int>(mode));
    return FALSE;
  }
  *res_scale = scale;
  *res_offset = offset;
  // Both results are written before the map is built, so they are set even when map generation
  // fails below.
  LOG(ZELK_DEBUG_INFO, "Scale: %f, Offset: %f", scale, offset);

  ZelkArray *out = NULL;
  // Example: min 100, max 300, AUTO_OFFSET with a scale control gives scale 2 and offset 0.5;
  // generate_map then has R 2, K 150, S 1, and turns pixels 100, 200 and 300 into gains 255, about
  // 64 and 0.
  if (!zelk_xform_gain_generate_map(xform, inp_array, offset, scale, min, max, &out)) {
    LOG(ZELK_DEBUG_ERROR, "Failed to generate gainmap");
    return FALSE;
  }
  // On success the map holds out; if the map refuses it, out is still this function's and is
  // dropped.
  ZelkXformGainMap *map = zelk_xform_gain_map_new_from_array(out);
  if (!map) {
    zelk_array_unref(out);
    LOG(ZELK_DEBUG_ERROR, "Failed to generate gainmap");
    return FALSE;
  }
  // The map's histogram is only logged; a failure to compute it does not fail the call.
  if (zelk_array_calc_flattened_histogram(map->array, &hist, 0)) {
    LOG(ZELK_DEBUG_INFO, "Map Info: min:%ld, max:%ld", static_cast<long>(hist->min), static_cast<long>(hist->max));
    zelk_array_free_hist(hist);
  }
  *res_map = map;
  return TRUE;
}

gboolean zelk_xform_gain_calc_vignetting_corr(ZelkXformDevice *xform, gdouble *res_offset, gdouble *res_scale,
                                              ZelkXformGainMap **res_map, ZelkXformGainMode mode, gdouble focal_length,
                                              gdouble pixel_size) noexcept
{
  // The lens factor in pixels, from focal length and pixel size; NaN inputs count as 0.
  gdouble lens_px = lens_factor(focal_length) * 1000.0 / lens_factor(pixel_size);
  // A pixel size of 0 describes no lens.
  if (!std::isfinite(lens_px))
    lens_px = 0.0;
  // A lens factor that is not positive is refused here, along with missing outputs.
  g_return_val_if_fail(xform && (lens_px > 0) && res_scale && res_offset && ZELK_DOUBLE_PTR_CHECK(res_map), FALSE);
  ZelkXformSubdev *sd = NULL;
  guint width = 0, height = 0;
  // The synthetic image takes the gain stage's output frame size, which is the size writing checks
  // a map against.
  if (!zelk_xform::stage_frame_size(xform, ZELK_XFORM_SUBDEV_GAIN, &sd, &width, &height, G_STRFUNC))
    return FALSE;
  // A node without a frame has nothing to correct.
  if (width == 0 || height == 0) {
    LOG(ZELK_DEBUG_ERROR, "Failed to get format from v4l2 device");
    return FALSE;
  }
  ZelkArray *image = NULL;
  if (!zelk_array_new_image(1, width, height, 1, ZELK_ARRAY_LE, &image))
    return FALSE;
  // Each pixel gets 255 times cos⁴ of atan2(distance from the frame centre, lens factor). Example:
  // lens factor 1000 and distance 1000 give 45°, cos⁴ 0.25, a byte of about 64; the centre gets
  // 255.
  const gdouble cx = width / 2.0, cy = height / 2.0;
  for (guint y = 0; y < height; y++)
    for (guint x = 0; x < width; x++) {
      const gdouble d = zelk_geometry_calc_point_dist(cx, cy, x, y);
      const gdouble c = zelk_math_cos(zelk_math_atan2(d, lens_px));
      *static_cast<guint8 *>(zelk_array_get_3d_element_pointer(image, x, y, 0)) =
          static_cast<guint8>(zelk_math_round(kGainMax * c * c * c * c));
    }
  // The synthetic image goes through the same uniform map computation as a captured one. It is
  // dropped whatever the outcome, since the map holds its own array.
  const gboolean ok = zelk_xform_gain_calculate_uniform_map(xform, image, res_offset, res_scale, res_map, mode);
  zelk_array_unref(image);
  return ok;
}

gboolean zelk_xform_gain_compare(ZelkXformGainMap *gain1, ZelkXformGainMap *gain2, gfloat *average) noexcept
{
  g_return_val_if_fail(gain1 && gain2, FALSE);
  guint w1 = 0, h1 = 0, w2 = 0, h2 = 0;
  zelk_xform_gain_map_get_dimensions(gain1, &w1, &h1);
  zelk_xform_gain_map_get_dimensions(gain2, &w2, &h2);
  // Only width and height are compared, so a 2-D map and a 3-D map of the same size pass.
  if (w1 != w2 || h1 != h2) {
    LOG(ZELK_DEBUG_ERROR, "Map sizes don't match");
    return FALSE;
  }
  // Absolute differences are summed in 64 bits. Example: maps (255, 0) and (250, 10) give sum 15
  // and average 7.5.
  guint64 sum = 0;
  for (guint y = 0; y < h1; y++)
    for (guint x = 0; x < w1; x++)
      sum += static_cast<guint64>(
          zelk_math_abs(*zelk_xform_gain_map_get_val_ptr(gain1, x, y) - *zelk_xform_gain_map_get_val_ptr(gain2, x, y)));
  const guint64 pixels = static_cast<guint64>(w1) * h1;
  if (average)
    *average = pixels ? static_cast<gfloat>(sum) / static_cast<gfloat>(pixels) : 0.0f;
  return TRUE;
}

}  // extern "C"
