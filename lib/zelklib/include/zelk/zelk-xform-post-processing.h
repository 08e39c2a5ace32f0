/* Reducing a distortion map to the output picture: crops, line skips and the largest
 * unspoiled rectangle. Elements that leave the picture get the skip value and a flag in the
 * object's error map. Each operation moves the object to Post-Processing first. */
#ifndef ZELK_XFORM_POST_PROCESSING_H
#define ZELK_XFORM_POST_PROCESSING_H

#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-xform-distortion.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

/* Keeps the rectangle; ZELK_XFORM_ERROR_CROP outside it. */
gboolean zelk_xform_dist_crop (ZelkXformDistortion *dist, guint x0, guint y0, guint width,
                               guint height) ZELK_NOEXCEPT;
/* Thins to about width x fw (a multiple of 4) by height x fh, spread evenly; NaN counts as 0. */
gboolean zelk_xform_dist_line_skip (ZelkXformDistortion *dist, gfloat fw, gfloat fh) ZELK_NOEXCEPT;
/* Keeps the largest rectangle whose pixels carry none of the flags. */
gboolean zelk_xform_dist_apply_max_valid_region (ZelkXformDistortion *dist,
                                                 guint32 flags) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_XFORM_POST_PROCESSING_H */
