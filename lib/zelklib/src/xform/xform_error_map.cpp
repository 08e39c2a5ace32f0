// Error maps: per-pixel flags and comparison values, and their colour image.
#include "xform-private.hpp"

#include <sys/ioctl.h>

#include "zelk/zelk-io.h"

ZELK_DEFINE_MODULE_LOGGER(error_map_log)
#define LOG(level, ...) ZELK_MODULE_LOG(error_map_log, level, __VA_ARGS__)

namespace {

using Colour = zelk_xform::Rgb;

// Also the colour for flag bits outside kKnownFlags, so unknown flags look like generic errors.
constexpr Colour kGenericColour{255, 0, 0};
constexpr Colour kClampedColour{34, 139, 34};
// Pixels with no flag bit set are painted white.
constexpr Colour kNoFlagColour{255, 255, 255};

// Below the clamped flag, the flag that decides a pixel's colour, first set first.
struct FlagColour {
  // Each entry names a single bit, which is tested with &, so a pixel carrying several flags takes
  // the colour of the first matching entry.
  guint32 flag;
  Colour colour;
};
// Order matters: a pixel with both CROP and COMPARE gets the crop colour because CROP comes first.
// MAX_VALID_REGION and LINE_SKIP share one colour.
constexpr FlagColour kFlagColours[] = {
    {ZELK_XFORM_ERROR_MAX_VALID_REGION, {30, 144, 255}}, {ZELK_XFORM_ERROR_CROP, {255, 255, 51}},
    {ZELK_XFORM_ERROR_LINE_SKIP, {30, 144, 255}},        {ZELK_XFORM_ERROR_COMPARE, {102, 102, 255}},
    {ZELK_XFORM_ERROR_GENERIC, kGenericColour},
};
// Any bit outside this mask is logged and painted with kGenericColour by extract_highest_flag.
constexpr guint32 kKnownFlags = ZELK_XFORM_ERROR_GENERIC | ZELK_XFORM_ERROR_CLAMPED | ZELK_XFORM_ERROR_LINE_SKIP |
                                ZELK_XFORM_ERROR_COMPARE | ZELK_XFORM_ERROR_CROP | ZELK_XFORM_ERROR_MAX_VALID_REGION;

// Unsets only initialised GValues, so zeroed elements that never received a value are skipped when
// the array clears them.
void clear_array_val(gpointer element) noexcept
{
  auto *val = static_cast<ZelkXformErrorVal *>(element);
  if (G_IS_VALUE(&val->value))
    g_value_unset(&val->value);
}

// The returned map owns the array. On a sizing failure the array is released and NULL is returned,
// so callers see no half-built map.
ZelkXformErrorMap *init_array_vals(guint width, guint height) noexcept
{
  ZelkArray *array = zelk_array_new(sizeof(ZelkXformErrorVal));
  if (!array || !zelk_array_set_2d_dims(array, width, height)) {
    LOG(ZELK_DEBUG_ERROR, "Failed to size error map (%u,%u)", width, height);
    if (array)
      zelk_array_unref(array);
    return NULL;
  }
  // All flags 0 and every GValue unset before the clear function can see an element.
  memset(zelk_array_get_data(array), 0, zelk_array_get_max_size(array));
  zelk_array_set_clear_func(array, clear_array_val);
  ZelkXformErrorMap *map = g_new0(ZelkXformErrorMap, 1);
  map->width = width;
  map->height = height;
  // Element count used for bounds checks on linear indices in zelk_xform_error_map_pix and for the
  // drawing loops.
  map->size = width * height;
  map->array = array;
  return map;
}

// The value as a double, when it has one.
bool value_as_double(const GValue *value, gdouble *out) noexcept
{
  // Returns false for an unset value or a type GLib cannot turn into a double, and leaves *out
  // untouched in that case.
  if (!G_IS_VALUE(value) || !g_value_type_transformable(G_VALUE_TYPE(value), G_TYPE_DOUBLE))
    return false;
  GValue converted = G_VALUE_INIT;
  g_value_init(&converted, G_TYPE_DOUBLE);
  const bool ok = g_value_transform(value, &converted);
  if (ok)
    *out = g_value_get_double(&converted);
  g_value_unset(&converted);
  return ok;
}

// Takes the highest value among pixels flagged COMPARE. Values that are zero, negative or not
// numeric never raise it, so the result is 0 when there is no positive compare value.
gfloat max_compare_value(ZelkXformErrorMap *map) noexcept
{
  gfloat highest = 0;
  for (guint i = 0; i < map->size; i++) {
    const ZelkXformErrorVal *val = zelk_xform_error_map_pix(map, i);
    gdouble v = 0;
    if (val && (val->flags & ZELK_XFORM_ERROR_COMPARE) && value_as_double(&val->value, &v) && v > highest)
      highest = static_cast<gfloat>(v);
  }
  return highest;
}

// The ratio is clamped to [0,1], then each channel is scaled and truncated. For example, v=5 and
// max=10 give 0.5, so (102,102,255) becomes (51,51,127). A negative v gives black, and a
// non-numeric value keeps the full colour.
Colour scaled(Colour c, const GValue *value, gfloat max_gradient) noexcept
{
  gdouble v = 0;
  if (!value_as_double(value, &v))
    return c;
  const gdouble r = CLAMP(v / max_gradient, 0.0, 1.0);
  return {static_cast<guint8>(c.r * r), static_cast<guint8>(c.g * r), static_cast<guint8>(c.b * r)};
}

// CLAMPED overrides every other flag, then the table is searched in order. Only a COMPARE match is
// shaded by the pixel's value.
Colour extract_highest_flag(const ZelkXformErrorVal *val, gfloat max_gradient) noexcept
{
  if (val->flags & ZELK_XFORM_ERROR_CLAMPED)
    return kClampedColour;
  for (const FlagColour &fc : kFlagColours) {
    if (!(val->flags & fc.flag))
      continue;
    if (fc.flag == ZELK_XFORM_ERROR_COMPARE)
      return scaled(fc.colour, &val->value, max_gradient);
    return fc.colour;
  }
  // Reached only when no known flag matched, so only unknown bits lead here.
  if (val->flags & ~kKnownFlags) {
    LOG(ZELK_DEBUG_WARNING, "Unahndled mask value %u, returning generic error", val->flags & ~kKnownFlags);
    return kGenericColour;
  }
  return kNoFlagColour;
}

void draw_error_pam(ZelkXformErrorMap *map, ZelkArray *image, gfloat max_gradient) noexcept
{
  // A max_gradient of 0 means automatic: the largest compare value is used, and 1 is the fallback
  // so the division in scaled never divides by zero.
  if (max_gradient == 0) {
    max_gradient = max_compare_value(map);
    if (max_gradient == 0)
      max_gradient = 1.0f;
  }
  LOG(ZELK_DEBUG_DEBUG, "maxgradiant: %f", max_gradient);
  for (guint i = 0; i < map->size; i++) {
    const ZelkXformErrorVal *val = zelk_xform_error_map_pix(map, i);
    // The image has one-byte elements with three channels per pixel, so pixel i starts at element
    // 3*i. For example, pixel 2 starts at byte 6.
    auto *pixel = static_cast<guint8 *>(zelk_array_get_element_pointer(image, 3 * i));
    // Pixels missing from either array are left untouched rather than aborting the whole drawing.
    if (!val || !pixel)
      continue;
    const Colour c = extract_highest_flag(val, max_gradient);
    pixel[0] = c.r;
    pixel[1] = c.g;
    pixel[2] = c.b;
  }
}

}  // namespace

extern "C" {

GQuark zelk_xform_error_quark(void) noexcept
{
  return g_quark_from_static_string("zelk-xform-error-quark");
}

// Sizes the map to the largest width*height output format among the open subdevices, skipping
// subdevices whose format query fails.
ZelkXformErrorMap *zelk_xform_error_map_new(ZelkXformDevice *xform) noexcept
{
  g_return_val_if_fail(xform, NULL);
  guint width = 0, height = 0;
  guint64 best = 0;
  for (guint id = 0; id < ZELK_XFORM_SUBDEV_NO; id++) {
    const ZelkXformSubdev &sd = xform->subdevs[id];
    if (!(sd.flags & ZELK_XFORM_SUBDEV_FLAG_OPEN))
      continue;
    struct v4l2_format fmt = {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    if (!zelk_core_fd_ioctl(sd.fd, VIDIOC_G_FMT, &fmt)) {
      LOG(ZELK_DEBUG_WARNING, "Failed to get format from v4l2 device");
      continue;
    }
    // Computed in 64 bits so large dimensions cannot wrap while choosing the largest format.
    const guint64 size = static_cast<guint64>(fmt.fmt.pix.width) * fmt.fmt.pix.height;
    if (size > best) {
      best = size;
      width = fmt.fmt.pix.width;
      height = fmt.fmt.pix.height;
    }
  }
  // Zero means no open subdevice reported a non-empty format.
  if (best == 0) {
    LOG(ZELK_DEBUG_ERROR, "Failed to get max error map size");
    return NULL;
  }
  return init_array_vals(width, height);
}

// Only the dimensions are taken from the array; the new map starts zeroed and does not copy its
// contents.
ZelkXformErrorMap *zelk_xform_error_map_new_from_array(ZelkArray *array) noexcept
{
  g_return_val_if_fail(array, NULL);
  guint width = 0, height = 0;
  zelk_xform::array_dimensions(array, &width, &height);
  if (width == 0 || height == 0) {
    LOG(ZELK_DEBUG_WARNING, "Trying to create error map from invalid array");
    return NULL;
  }
  return init_array_vals(width, height);
}

void zelk_xform_error_map_free(ZelkXformErrorMap *map) noexcept
{
  zelk_xform::map_free(map);
}

ZelkArray *zelk_xform_error_get_array(ZelkXformErrorMap *map) noexcept
{
  g_return_val_if_fail(map, NULL);
  // Returns an extra reference, which the caller must unref.
  return zelk_array_ref(map->array);
}

// Returns the map when no array is given or the sizes match, and NULL on a mismatch. A mismatched
// map is not freed, so the caller still owns it.
ZelkXformErrorMap *zelk_xform_error_map_validate(ZelkXformErrorMap *map, ZelkArray *array) noexcept
{
  if (!map)
    return NULL;
  if (!array)
    return map;
  guint width = 0, height = 0;
  zelk_xform::array_dimensions(array, &width, &height);
  if (width != map->width || height != map->height) {
    LOG(ZELK_DEBUG_ERROR, "Validation error: array (%u,%u) does not fit error map (%u,%u)", width, height, map->width,
        map->height);
    return NULL;
  }
  return map;
}

ZelkXformErrorVal *zelk_xform_error_map_2d_pix(ZelkXformErrorMap *map, guint x, guint y) noexcept
{
  if (!map)
    return NULL;
  // Out-of-range coordinates give NULL with a warning instead of reaching the array.
  if (x >= map->width || y >= map->height) {
    LOG(ZELK_DEBUG_WARNING, "Invalid position (%u,%u) for error map of size (%u,%u)", x, y, map->width, map->height);
    return NULL;
  }
  gpointer ptr = zelk_array_get_2d_element_pointer(map->array, x, y);
  if (!ptr)
    LOG(ZELK_DEBUG_ERROR, "Failed to retrieve position (%u,%u) from error map", x, y);
  return static_cast<ZelkXformErrorVal *>(ptr);
}

ZelkXformErrorVal *zelk_xform_error_map_pix(ZelkXformErrorMap *map, guint index) noexcept
{
  if (!map)
    return NULL;
  // Indices run row by row from 0 to size-1.
  if (index >= map->size) {
    LOG(ZELK_DEBUG_WARNING, "Invalid position (%u) for error map of size (%u)", index, map->size);
    return NULL;
  }
  gpointer ptr = zelk_array_get_element_pointer(map->array, index);
  if (!ptr)
    LOG(ZELK_DEBUG_ERROR, "Failed to retrieve position (%u) from error map", index);
  return static_cast<ZelkXformErrorVal *>(ptr);
}

gboolean zelk_xform_error_map_gen_ppm(ZelkXformErrorMap *map, const gchar *fileloc, GError **error,
                                      gfloat max_gradient) noexcept
{
  zelk_return_val_if_fail_with_error(map != NULL, error, FALSE);
  ZelkArray *image = zelk_array_new(1);
  ZelkIoPam *pam = NULL;
  // The image is width×height×3 bytes and is wrapped as an RGB PAM before it is filled.
  if (image && zelk_array_set_3d_dims(image, map->width, map->height, 3))
    pam = zelk_io_pam_new_from_array(image, ZELK_IO_PAM_RGB);
  if (!pam) {
    // A refused array stays ours.
    if (image)
      zelk_array_unref(image);
    g_set_error_literal(error, ZELK_XFORM_ERROR, ZELK_XFORM_ERROR_INTERNAL, "Internal xform error");
    return FALSE;
  }
  // Drawing happens after wrapping, so the pixels are written into the array that the PAM uses.
  draw_error_pam(map, image, max_gradient);
  // Failure details from the write reach the caller through error.
  const gboolean written = zelk_io_pam_write_to_file(pam, fileloc, NULL, error);
  zelk_io_pam_unref(pam);
  return written;
}

}  // extern "C"
