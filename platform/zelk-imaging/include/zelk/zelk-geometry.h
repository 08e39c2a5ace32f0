/* Plane geometry of the map tools. */
#ifndef ZELK_GEOMETRY_H
#define ZELK_GEOMETRY_H

#include <glib.h>
#include <zelk/zelk-macros.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

gdouble zelk_geometry_calc_point_dist (gdouble x0, gdouble y0, gdouble x1,
                                       gdouble y1) ZELK_NOEXCEPT;
/* The value at (x, y) from q_ab, the sample at (x_a, y_b), with x0 <= x <= x1 and
 * y0 <= y <= y1. On an axis with equal bounds the samples pass through unchanged. */
gdouble zelk_geometry_bilinear_interpolation (gdouble x, gdouble y, gdouble x0, gdouble x1,
                                              gdouble y0, gdouble y1, gdouble q00, gdouble q01,
                                              gdouble q10, gdouble q11) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_GEOMETRY_H */
