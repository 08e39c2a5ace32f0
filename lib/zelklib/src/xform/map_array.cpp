// The array behind a new gain or distortion map.
#include "xform-private.hpp"

ZELK_DEFINE_MODULE_LOGGER(map_array_log)
#define LOG_AS(func, level, ...) ZELK_MODULE_LOG_AS(map_array_log, func, level, __VA_ARGS__)

namespace zelk_xform {

gboolean new_array(ZelkArray **img, guint ele_size, guint width, guint height) noexcept
{
  g_return_val_if_fail(ZELK_DOUBLE_PTR_CHECK(img) && width && height, FALSE);
  ZelkArray *array = zelk_array_new(ele_size);
  if (!array)
    return FALSE;
  if (!zelk_array_set_2d_dims(array, width, height)) {
    zelk_array_unref(array);
    return FALSE;
  }
  // Unspecified content is zeros: nothing of an earlier allocation shows through.
  memset(zelk_array_get_data(array), 0, zelk_array_get_max_size(array));
  *img = array;
  return TRUE;
}

void array_dimensions(ZelkArray *array, guint *width, guint *height) noexcept
{
  // An array with fewer dimensions has a size of 0 in the missing ones.
  const guint dims = zelk_array_get_nr_dims(array);
  if (width)
    *width = dims > 1 ? zelk_array_get_nth_dim_size(array, 1) : 0;
  if (height)
    *height = dims > 0 ? zelk_array_get_nth_dim_size(array, 0) : 0;
}

gboolean rewrite_finished(RewriteStop stop, const gchar *func) noexcept
{
  if (stop.failed == RewriteStop::Read)
    LOG_AS(func, ZELK_DEBUG_ERROR, "Failed to get dist array element at position %ux%u", stop.x, stop.y);
  else if (stop.failed == RewriteStop::Write)
    LOG_AS(func, ZELK_DEBUG_ERROR, "Failed to set dist array element at position %ux%u", stop.x, stop.y);
  return stop.failed == RewriteStop::None;
}

}  // namespace zelk_xform
