#include <gtest/gtest.h>

#include "zelk/zelk-geometry.h"

TEST (Geometry, PointDistance)
{
  EXPECT_DOUBLE_EQ (zelk_geometry_calc_point_dist (1, 2, 4, 6), 5.0);
  EXPECT_DOUBLE_EQ (zelk_geometry_calc_point_dist (-1, -1, -1, -1), 0.0);
}

TEST (Geometry, BilinearInterpolation)
{
  // q_ab at (x_a, y_b): q00 = 10, q01 = 20, q10 = 30, q11 = 60.
  struct Case {
    double x, y, x0, x1, y0, y1, want;
  } cases[] = {
    { 2.0, 5.0, 2, 3, 5, 6, 10 },                                     // a corner
    { 2.5, 5.0, 2, 3, 5, 6, 20 },                                     // along y0
    { 2.0, 5.5, 2, 3, 5, 6, 15 },                                     // along x0
    { 2.5, 5.5, 2, 3, 5, 6, 30 },                                     // the centre
    { 2.25, 5.75, 2, 3, 5, 6, 26.25 }, { 2.0, 5.0, 2, 2, 5, 5, 10 },  // both integral: the sample itself
    { 2.0, 5.25, 2, 2, 5, 6, 12.5 },                                  // x integral: along the x0 column only
    { 2.75, 5.0, 2, 3, 5, 5, 25 },                                    // y integral: along the y0 row only
  };
  for (const auto &c : cases)
    EXPECT_DOUBLE_EQ (zelk_geometry_bilinear_interpolation (c.x, c.y, c.x0, c.x1, c.y0, c.y1, 10, 20, 30, 60),
                      c.want)
        << c.x << ", " << c.y;
}
