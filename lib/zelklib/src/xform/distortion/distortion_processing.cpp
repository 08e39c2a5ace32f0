// Rotation and lens correction of distortion maps.
#include "../xform-private.hpp"

ZELK_DEFINE_MODULE_LOGGER(processing_log)
#define LOG(level, ...) ZELK_MODULE_LOG(processing_log, level, __VA_ARGS__)

namespace {

gboolean calc_dist_map_center(ZelkXformDistMap *map, gdouble *cx, gdouble *cy, gdouble *radius_x,
                              gdouble *radius_y) noexcept
{
  guint width = 0, height = 0;
  if (!map || !zelk_xform_dist_map_get_dimensions(map, &width, &height))
    return FALSE;
  *cx = width / 2;
  *cy = height / 2;
  // The sum of squares as the unsigned 32-bit arithmetic it always was.
  const guint32 squares = width * width + height * height;
  const gdouble radius = 0.5 * zelk_math_sqrt(squares);
  if (radius_x)
    *radius_x = radius;
  if (radius_y)
    *radius_y = radius;
  return TRUE;
}

// An edit of the coordinates: the object in Processing, with a map of known size.
bool start_edit(ZelkXformDistortion *dist) noexcept
{
  guint width = 0, height = 0;
  return zelk_xform_dist_update_state(dist, ZELK_XFORM_DIST_STATE_PROCESSING) &&
         zelk_xform_dist_map_get_dimensions(dist->map, &width, &height);
}

}  // namespace

extern "C" {

gboolean zelk_xform_dist_rotate_center(ZelkXformDistortion *dist, gdouble degrees, gdouble cx, gdouble cy) noexcept
{
  g_return_val_if_fail(dist, FALSE);
  if (!start_edit(dist))
    return FALSE;
  LOG(ZELK_DEBUG_DEBUG, "Rotating with center (%f,%f), by %lf degrees", cx, cy, degrees);
  const gdouble s = zelk_math_sin_deg(degrees), c = zelk_math_cos_deg(degrees);
  return zelk_xform::rewrite_finished(zelk_xform::rewrite_coordinates(dist->map,
                                                                      [=](gdouble *sx, gdouble *sy) {
                                                                        const gdouble dx = *sx - cx, dy = *sy - cy;
                                                                        *sx = c * dx - s * dy + cx;
                                                                        *sy = s * dx + c * dy + cy;
                                                                      }),
                                      G_STRFUNC);
}

gboolean zelk_xform_dist_rotate(ZelkXformDistortion *dist, gdouble degrees) noexcept
{
  gdouble cx = 0, cy = 0;
  if (!calc_dist_map_center(dist->map, &cx, &cy, NULL, NULL)) {
    LOG(ZELK_DEBUG_DEBUG, "Error calculating dist map center");
    return FALSE;
  }
  return zelk_xform_dist_rotate_center(dist, degrees, cx, cy);
}

gboolean zelk_xform_dist_lens_correct_cv_full(ZelkXformDistortion *dist, gdouble k1, gdouble k2, gdouble k3, gdouble k4,
                                              gdouble k5, gdouble k6, gdouble p1, gdouble p2, gdouble cx, gdouble cy,
                                              gdouble fx, gdouble fy) noexcept
{
  g_return_val_if_fail(dist, FALSE);
  if (!start_edit(dist))
    return FALSE;
  LOG(ZELK_DEBUG_DEBUG,
      "Correcting lens distortion with center:(%f,%f) f:(%f,%f), k1: %f k2: %f k3: %f, k4: %f k5: %f k6: %f, p1: %f "
      "p2: %f",
      cx, cy, fx, fy, k1, k2, k3, k4, k5, k6, p1, p2);
  return zelk_xform::rewrite_finished(
      zelk_xform::rewrite_coordinates(dist->map,
                                      [=](gdouble *sx, gdouble *sy) {
                                        const gdouble u = (*sx - cx) / fx, v = (*sy - cy) / fy;
                                        const gdouble r2 = u * u + v * v, r4 = r2 * r2, r6 = r4 * r2;
                                        const gdouble R =
                                            (1 + k1 * r2 + k2 * r4 + k3 * r6) / (1 + k4 * r2 + k5 * r4 + k6 * r6);
                                        const gdouble u2 = u * R + 2 * p1 * u * v + p2 * (r2 + 2 * u * u);
                                        const gdouble v2 = v * R + p1 * (r2 + 2 * v * v) + 2 * p2 * u * v;
                                        *sx = u2 * fx + cx;
                                        *sy = v2 * fy + cy;
                                      }),
      G_STRFUNC);
}

gboolean zelk_xform_dist_lens_correct_cv_simple(ZelkXformDistortion *dist, gdouble k1, gdouble k2, gdouble k3,
                                                gdouble p1, gdouble p2, gdouble cx, gdouble cy, gdouble fx,
                                                gdouble fy) noexcept
{
  return zelk_xform_dist_lens_correct_cv_full(dist, k1, k2, k3, 0, 0, 0, p1, p2, cx, cy, fx, fy);
}

gboolean zelk_xform_dist_lens_correct(ZelkXformDistortion *dist, gdouble k1, gdouble k2) noexcept
{
  gdouble cx = 0, cy = 0, radius = 0;
  if (!calc_dist_map_center(dist->map, &cx, &cy, &radius, NULL)) {
    LOG(ZELK_DEBUG_DEBUG, "Error calculating dist map center");
    return FALSE;
  }
  return zelk_xform_dist_lens_correct_cv_simple(dist, k1, k2, 0, 0, 0, cx, cy, radius, radius);
}

}  // extern "C"
