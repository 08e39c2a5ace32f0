#include "imaging-private.hpp"

#include <cmath>

#include "zelk/zelk-geometry.h"

gdouble zelk_geometry_calc_point_dist(gdouble x0, gdouble y0, gdouble x1, gdouble y1) noexcept
{
  return std::hypot(x1 - x0, y1 - y0);
}

// Along one axis: the value between a at lo and b at hi; an axis with equal bounds (an
// integral coordinate) has nothing to weigh, and its sample passes through unchanged.
static gdouble lerp_axis(gdouble t, gdouble lo, gdouble hi, gdouble a, gdouble b) noexcept
{
  if (lo == hi)
    return a;
  return ((hi - t) * a + (t - lo) * b) / (hi - lo);
}

gdouble zelk_geometry_bilinear_interpolation(gdouble x, gdouble y, gdouble x0, gdouble x1, gdouble y0, gdouble y1,
                                             gdouble q00, gdouble q01, gdouble q10, gdouble q11) noexcept
{
  gdouble at_y0 = lerp_axis(x, x0, x1, q00, q10);
  gdouble at_y1 = lerp_axis(x, x0, x1, q01, q11);
  return lerp_axis(y, y0, y1, at_y0, at_y1);
}
