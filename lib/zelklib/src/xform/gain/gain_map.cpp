// Gain maps: a record around a one-byte array of (height, width) or (height, width, 1).
#include "../xform-private.hpp"

ZELK_DEFINE_MODULE_LOGGER(gain_map_log)
#define LOG(level, ...) ZELK_MODULE_LOG(gain_map_log, level, __VA_ARGS__)

namespace {
constexpr guint kGainElementSize = 1;
constexpr guint8 kGainIdentity = 255;
}  // namespace

extern "C" {

// The shape every gain map array must have; reading from the device, building a map and
// generate_map's output all go through this check via new_from_array.
gboolean zelk_xform_gain_map_validate_array(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, FALSE);
  const guint ele_size = zelk_array_get_element_size(arr);
  if (ele_size != kGainElementSize) {
    LOG(ZELK_DEBUG_ERROR, "Wrong element size %d, expected %d", ele_size, kGainElementSize);
    return FALSE;
  }
  const guint dims = zelk_array_get_nr_dims(arr);
  if (dims != 2 && dims != 3) {
    LOG(ZELK_DEBUG_ERROR, "Unsupported number of dimensions %d, expected 2 or 3", dims);
    return FALSE;
  }
  if (dims == 3 && zelk_array_get_nth_dim_size(arr, 2) != 1) {
    LOG(ZELK_DEBUG_ERROR, "Expected array of depth 1");
    return FALSE;
  }
  return TRUE;
}

ZelkXformGainMap *zelk_xform_gain_map_new_from_array(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, NULL);
  // On success the map takes over arr without a new reference, and zelk_xform_gain_map_free later
  // drops it; on refusal NULL is returned and arr stays the caller's.
  return zelk_xform::map_from_array<ZelkXformGainMap>(arr, zelk_xform_gain_map_validate_array(arr));
}

ZelkXformGainMap *zelk_xform_gain_map_new(guint width, guint height) noexcept
{
  // The array is zeroed; if the constructor refuses it, map_of_size drops it.
  return zelk_xform::map_of_size(kGainElementSize, width, height, zelk_xform_gain_map_new_from_array);
}

void zelk_xform_gain_map_free(ZelkXformGainMap *map) noexcept
{
  zelk_xform::map_free(map);
}

ZelkArray *zelk_xform_gain_map_get_array_ref(ZelkXformGainMap *map) noexcept
{
  g_return_val_if_fail(map, NULL);
  // A new reference the caller must drop; the map keeps its own.
  return zelk_array_ref(map->array);
}

gboolean zelk_xform_gain_map_get_dimensions(ZelkXformGainMap *map, guint *width, guint *height) noexcept
{
  g_return_val_if_fail(map, FALSE);
  zelk_xform::array_dimensions(map->array, width, height);
  return TRUE;
}

// Byte 255 is gain 1.0 on the same scale generate_map writes with. A missing element pointer stops
// with FALSE, with earlier elements already set.
gboolean zelk_xform_gain_map_set_identity(ZelkXformGainMap *map) noexcept
{
  g_return_val_if_fail(map && map->array, FALSE);
  const guint elements = zelk_array_get_elements(map->array);
  for (guint i = 0; i < elements; i++) {
    auto *gain = static_cast<guint8 *>(zelk_array_get_element_pointer(map->array, i));
    if (!gain)
      return FALSE;
    *gain = kGainIdentity;
  }
  return TRUE;
}

guint8 *zelk_xform_gain_map_get_val_ptr(ZelkXformGainMap *map, guint x, guint y) noexcept
{
  g_return_val_if_fail(map, NULL);
  // x is the column and y the row; the accessor follows the array's dimension count.
  gpointer ptr = zelk_array_get_nr_dims(map->array) == 3 ? zelk_array_get_3d_element_pointer(map->array, x, y, 0)
                                                         : zelk_array_get_2d_element_pointer(map->array, x, y);
  return static_cast<guint8 *>(ptr);
}

}  // extern "C"
