/* Geometric edits of distortion maps: homographies, perspective correction, rotation and
 * lens correction. Each rewrites every element's source coordinate, so edits compose. */
#ifndef ZELK_XFORM_GEOMETRY_H
#define ZELK_XFORM_GEOMETRY_H

#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-xform-dist-map.h>
#include <zelk/zelk-xform-distortion.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

/* Row-major; data[2][2] normalises. */
typedef struct {
  gdouble data[3][3];
} ZelkXformHomography;

typedef struct {
  gdouble x1, y1, x2, y2, x3, y3, x4, y4;
} ZelkXformQuad;

/* Refused, with the map unchanged, when data[2][2] is 0 or (invert) H has no inverse. */
gboolean zelk_xform_homography_apply (ZelkXformDistMap *map, const ZelkXformHomography *H,
                                      gint invert) ZELK_NOEXCEPT;
/* The homography taking each destination point back to its source point. */
ZelkXformHomography *zelk_xform_calc_perspective (ZelkXformHomography *H, ZelkXformQuad src,
                                                  ZelkXformQuad dst) ZELK_NOEXCEPT;

/* These move the object to Processing first. */
gboolean zelk_xform_dist_apply_homography (ZelkXformDistortion *dist, const ZelkXformHomography *H,
                                           gint invert) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_perspective_correct (ZelkXformDistortion *dist, ZelkXformQuad src,
                                              ZelkXformQuad dst) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_rotate_center (ZelkXformDistortion *dist, gdouble degrees, gdouble cx,
                                        gdouble cy) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_rotate (ZelkXformDistortion *dist, gdouble degrees) ZELK_NOEXCEPT;
/* The rational radial-tangential lens model. */
gboolean zelk_xform_dist_lens_correct_cv_full (ZelkXformDistortion *dist, gdouble k1, gdouble k2,
                                               gdouble k3, gdouble k4, gdouble k5, gdouble k6,
                                               gdouble p1, gdouble p2, gdouble cx, gdouble cy,
                                               gdouble fx, gdouble fy) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_lens_correct_cv_simple (ZelkXformDistortion *dist, gdouble k1, gdouble k2,
                                                 gdouble k3, gdouble p1, gdouble p2, gdouble cx,
                                                 gdouble cy, gdouble fx, gdouble fy) ZELK_NOEXCEPT;
/* Radial only, about the map's centre, with half its diagonal as the focal length. */
gboolean zelk_xform_dist_lens_correct (ZelkXformDistortion *dist, gdouble k1,
                                       gdouble k2) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_XFORM_GEOMETRY_H */
