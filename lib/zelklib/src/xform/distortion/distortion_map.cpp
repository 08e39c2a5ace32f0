// Distortion maps: a record around an array of (height, width) 8-byte source coordinates.
#include "../xform-private.hpp"

ZELK_DEFINE_MODULE_LOGGER(dist_map_log)
#define LOG(level, ...) ZELK_MODULE_LOG(dist_map_log, level, __VA_ARGS__)

using zelk_xform::DistElement;

namespace {

// Returns null when the array has no element at (x, y), and each caller below turns that into
// FALSE.
gpointer element_at(ZelkXformDistMap *map, guint x, guint y) noexcept
{
  return zelk_array_get_2d_element_pointer(map->array, x, y);
}

}  // namespace

extern "C" {

gboolean zelk_xform_dist_map_validate_array(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, FALSE);
  const guint ele_size = zelk_array_get_element_size(arr);
  if (ele_size != ZELK_XFORM_DIST_ELEMENT_SIZE) {
    LOG(ZELK_DEBUG_ERROR, "Wrong element size %d, expected %d", ele_size, ZELK_XFORM_DIST_ELEMENT_SIZE);
    return FALSE;
  }
  const guint dims = zelk_array_get_nr_dims(arr);
  if (dims != 2) {
    LOG(ZELK_DEBUG_ERROR, "Unsupported number of dimensions %d, expected 2", dims);
    return FALSE;
  }
  return TRUE;
}

ZelkXformDistMap *zelk_xform_dist_map_new_from_array(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, NULL);
  return zelk_xform::map_from_array<ZelkXformDistMap>(arr, zelk_xform_dist_map_validate_array(arr));
}

ZelkXformDistMap *zelk_xform_dist_map_new(guint width, guint height) noexcept
{
  // Makes a width x height array of distortion-sized elements, with
  // zelk_xform_dist_map_new_from_array as its constructor, so the new map goes through the same
  // validation.
  return zelk_xform::map_of_size(ZELK_XFORM_DIST_ELEMENT_SIZE, width, height, zelk_xform_dist_map_new_from_array);
}

void zelk_xform_dist_map_free(ZelkXformDistMap *map) noexcept
{
  zelk_xform::map_free(map);
}

ZelkArray *zelk_xform_dist_map_get_array_ref(ZelkXformDistMap *map) noexcept
{
  g_return_val_if_fail(map, NULL);
  return zelk_array_ref(map->array);
}

gboolean zelk_xform_dist_map_get_dimensions(ZelkXformDistMap *map, guint *width, guint *height) noexcept
{
  g_return_val_if_fail(map, FALSE);
  zelk_xform::array_dimensions(map->array, width, height);
  return TRUE;
}

// Decodes both coordinates from one element. Either out pointer may be NULL to read only the other
// coordinate.
gboolean zelk_xform_dist_to_doubles(gconstpointer ptr, gdouble *x, gdouble *y) noexcept
{
  g_return_val_if_fail(ptr, FALSE);
  const DistElement e = zelk_xform::load_dist_element(ptr);
  if (x)
    *x = zelk_xform::decode_dist_coordinate(e.x_frac, e.x_int);
  if (y)
    *y = zelk_xform::decode_dist_coordinate(e.y_frac, e.y_int);
  return TRUE;
}

// Both coordinates are encoded before anything is stored, so a value that can't be encoded leaves
// the element untouched.
gboolean zelk_xform_dist_from_doubles(gpointer ptr, gdouble x, gdouble y) noexcept
{
  g_return_val_if_fail(ptr, FALSE);
  DistElement e;
  if (!zelk_xform::encode_dist_coordinate(x, &e.x_frac, &e.x_int) ||
      !zelk_xform::encode_dist_coordinate(y, &e.y_frac, &e.y_int))
    return FALSE;
  zelk_xform::store_dist_element(ptr, e);
  return TRUE;
}

// If the array gives no element, the result is FALSE and sx and sy are not written.
gboolean zelk_xform_get_dist_to_doubles(ZelkXformDistMap *map, guint x, guint y, gdouble *sx, gdouble *sy) noexcept
{
  g_return_val_if_fail(map, FALSE);
  gpointer ptr = element_at(map, x, y);
  return ptr && zelk_xform_dist_to_doubles(ptr, sx, sy);
}

gboolean zelk_xform_set_dist_from_doubles(ZelkXformDistMap *map, guint x, guint y, gdouble sx, gdouble sy) noexcept
{
  g_return_val_if_fail(map, FALSE);
  gpointer ptr = element_at(map, x, y);
  return ptr && zelk_xform_dist_from_doubles(ptr, sx, sy);
}

gboolean zelk_xform_dist_map_set_identity(ZelkXformDistMap *map) noexcept
{
  g_return_val_if_fail(map, FALSE);
  guint width = 0, height = 0;
  zelk_xform::array_dimensions(map->array, &width, &height);
  // Beyond 2^15 a whole coordinate has no coding.
  if (width > G_MAXINT16 + 1u || height > G_MAXINT16 + 1u)
    return FALSE;
  for (guint y = 0; y < height; y++) {
    // The elements of a row lie side by side whatever the array's row strides.
    auto *row = static_cast<guint8 *>(element_at(map, 0, y));
    if (!row)
      return FALSE;
    // Each element holds its own position with zero fractions, so the map moves no pixel.
    for (guint x = 0; x < width; x++)
      zelk_xform::store_dist_element(row + static_cast<gsize>(x) * ZELK_XFORM_DIST_ELEMENT_SIZE,
                                     {0, static_cast<gint16>(x), 0, static_cast<gint16>(y)});
  }
  return TRUE;
}

gboolean zelk_xform_dist_map_is_magic_value(ZelkXformDistMap *map, guint x, guint y) noexcept
{
  g_return_val_if_fail(map, FALSE);
  gconstpointer ptr = element_at(map, x, y);
  // Tests the whole element for the skip value. The two checks below each test only one whole
  // part.
  return ptr && zelk_xform::is_skip(zelk_xform::load_dist_element(ptr));
}

gboolean zelk_xform_dist_map_is_skip_line(ZelkXformDistMap *map, guint x, guint y) noexcept
{
  g_return_val_if_fail(map, FALSE);
  gconstpointer ptr = element_at(map, x, y);
  // A skipped row is marked by the y whole part alone, whatever x holds.
  return ptr && zelk_xform::load_dist_element(ptr).y_int == ZELK_XFORM_DIST_SKIP;
}

gboolean zelk_xform_dist_map_is_skip_col(ZelkXformDistMap *map, guint x, guint y) noexcept
{
  g_return_val_if_fail(map, FALSE);
  gconstpointer ptr = element_at(map, x, y);
  return ptr && zelk_xform::load_dist_element(ptr).x_int == ZELK_XFORM_DIST_SKIP;
}

}  // extern "C"
