// Two distortion maps compared pixel by pixel into an error map.
#include "../xform-private.hpp"

ZELK_DEFINE_MODULE_LOGGER(distortion_compare_log)
#define LOG(level, ...) ZELK_MODULE_LOG(distortion_compare_log, level, __VA_ARGS__)
#define LOG_AS(func, level, ...) ZELK_MODULE_LOG_AS(distortion_compare_log, func, level, __VA_ARGS__)

namespace {

struct Comparison {
  ZelkXformDistMap *map1, *map2;
  ZelkXformErrorMap *error_map;
  guint width = 0, height = 0;
};

// Both maps of one size, and an error map (when given) of that size too.
bool start_comparison(Comparison &c, const gchar *func) noexcept
{
  guint w2 = 0, h2 = 0;
  zelk_xform_dist_map_get_dimensions(c.map1, &c.width, &c.height);
  zelk_xform_dist_map_get_dimensions(c.map2, &w2, &h2);
  if (c.width != w2 || c.height != h2) {
    LOG_AS(func, ZELK_DEBUG_ERROR, "Map sizes don't match");
    return false;
  }
  // Only map1's array is used to check the error map, because map2 has just been shown to have the
  // same size.
  return !c.error_map || zelk_xform_error_map_validate(c.error_map, c.map1->array);
}

// Flags the pixel with its distance; a value from an earlier comparison is replaced.
template <typename Set> void flag_pixel(const Comparison &c, guint x, guint y, GType type, Set set) noexcept
{
  if (!c.error_map)
    return;
  // Pixels are indexed row by row. In a 640-wide map, pixel (3, 2) is element 3 + 2 * 640 = 1283.
  // If no element comes back, nothing is flagged.
  ZelkXformErrorVal *val = zelk_xform_error_map_pix(c.error_map, x + y * c.width);
  if (!val)
    return;
  val->flags |= ZELK_XFORM_ERROR_COMPARE;
  // g_value_init needs a GValue that has no type yet, so a value left by an earlier comparison is
  // unset first.
  if (G_IS_VALUE(&val->value))
    g_value_unset(&val->value);
  g_value_init(&val->value, type);
  set(&val->value);
}

// Calls visit(x, y, x1, y1, x2, y2) with both maps' source coordinates of every pixel.
template <typename Visit> bool for_each_pixel(const Comparison &c, Visit visit) noexcept
{
  for (guint y = 0; y < c.height; y++) {
    for (guint x = 0; x < c.width; x++) {
      gdouble x1 = 0, y1 = 0, x2 = 0, y2 = 0;
      // The walk stops at the first element that either map can't give. Pixels before it have
      // already been flagged and counted.
      if (!zelk_xform_get_dist_to_doubles(c.map1, x, y, &x1, &y1) ||
          !zelk_xform_get_dist_to_doubles(c.map2, x, y, &x2, &y2))
        return false;
      visit(x, y, x1, y1, x2, y2);
    }
  }
  return true;
}

gfloat average(guint64 total, const Comparison &c) noexcept
{
  // The sum is divided by every pixel, not only the flagged ones, so pixels under the threshold
  // pull the average down. The pixel count is multiplied in 64 bits. A 0x0 map gives 0/0.
  return static_cast<gfloat>(total) / static_cast<gfloat>(static_cast<guint64>(c.width) * c.height);
}

}  // namespace

extern "C" {

gboolean zelk_xform_dist_compare_manhattan(ZelkXformDistMap *dist1, ZelkXformDistMap *dist2, gfloat *avg,
                                           ZelkXformErrorMap *error_map, gfloat threshold, gfloat cap) noexcept
{
  g_return_val_if_fail(dist1 && dist2, FALSE);
  Comparison c{dist1, dist2, error_map};
  if (!start_comparison(c, G_STRFUNC))
    return FALSE;
  guint64 total = 0;
  const bool walked = for_each_pixel(c, [&](guint x, guint y, gdouble x1, gdouble y1, gdouble x2, gdouble y2) {
    // Each axis difference is truncated toward zero before its absolute value is taken, and the
    // sum is halved by integer division. Differences of 3.7 and -2.2 give 3 + 2 = 5, so d = 2.
    guint d =
        (static_cast<guint>(std::fabs(std::trunc(x1 - x2))) + static_cast<guint>(std::fabs(std::trunc(y1 - y2)))) / 2;
    // Distances at or under the threshold are neither flagged nor counted.
    if (static_cast<gfloat>(d) <= threshold)
      return;
    // A positive cap clamps d and is itself truncated, so a cap of 1.5 turns a d of 4 into 1. A
    // cap of 0 or below leaves d alone.
    if (cap > 0 && d > cap)
      d = static_cast<guint>(cap);
    flag_pixel(c, x, y, G_TYPE_UINT, [d](GValue *v) { g_value_set_uint(v, d); });
    total += d;
  });
  if (!walked)
    return FALSE;
  if (avg)
    *avg = average(total, c);
  return TRUE;
}

gboolean zelk_xform_dist_compare_euclidean(ZelkXformDistMap *dist1, ZelkXformDistMap *dist2, gfloat *avg,
                                           ZelkXformErrorMap *error_map, gfloat threshold, gfloat cap) noexcept
{
  g_return_val_if_fail(dist1 && dist2, FALSE);
  Comparison c{dist1, dist2, error_map};
  if (!start_comparison(c, G_STRFUNC))
    return FALSE;
  auto distance = [](gdouble ax, gdouble ay, gdouble bx, gdouble by) {
    return zelk_math_sqrt(zelk_math_pow(ax - bx, 2.0) + zelk_math_pow(ay - by, 2.0));
  };
  guint64 total = 0;
  // min_d and max_d track only the flagged pixels. max_disp1 and max_disp2 track, over every
  // pixel, how far each map moves a pixel from its own position.
  gdouble min_d = G_MAXDOUBLE, max_d = G_MINDOUBLE, max_disp1 = 0, max_disp2 = 0;
  const bool walked = for_each_pixel(c, [&](guint x, guint y, gdouble x1, gdouble y1, gdouble x2, gdouble y2) {
    max_disp1 = MAX(max_disp1, distance(x1, y1, x, y));
    max_disp2 = MAX(max_disp2, distance(x2, y2, x, y));
    gdouble d = distance(x1, y1, x2, y2);
    // The test is written as !(d > threshold) so that a NaN distance is skipped too.
    if (!(d > threshold))
      return;
    if (cap > 0)
      d = MIN(static_cast<gdouble>(cap), d);
    min_d = MIN(min_d, d);
    max_d = MAX(max_d, d);
    flag_pixel(c, x, y, G_TYPE_DOUBLE, [d](GValue *v) { g_value_set_double(v, d); });
    // Only whole pixels of distance add up.
    total += static_cast<guint64>(d);
  });
  if (!walked)
    return FALSE;
  // The average is logged even when avg is NULL.
  const gfloat average_d = average(total, c);
  if (avg)
    *avg = average_d;
  LOG(ZELK_DEBUG_DEBUG, "Difference: min=%f max=%f avg=%f", min_d, max_d, average_d);
  LOG(ZELK_DEBUG_DEBUG, "Distance: max=%f readback=%f", max_disp1, max_disp2);
  return TRUE;
}

}  // extern "C"
