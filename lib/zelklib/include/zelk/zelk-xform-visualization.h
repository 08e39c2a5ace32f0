/* Pictures of a distortion map for checking a correction by eye, and resampling through a map.
 *
 * Every picture is a new RGB24 image of the map's size. The out-pointer must point to NULL;
 * on success it receives the image, which the caller frees with zelk_cairo_free_image; on
 * failure it stays NULL. A density in [0, 1] runs from a grid of about a fifth of the longer
 * side (0) to one of 12 pixels (1); values outside are clamped, NaN counts as 0. */
#ifndef ZELK_XFORM_VISUALIZATION_H
#define ZELK_XFORM_VISUALIZATION_H

#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-array.h>
#include <zelk/zelk-xform-dist-map.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

/* The image type of libzelk-cairo, declared here so that this header needs no cairo. */
typedef struct _ZelkCairoImage ZelkCairoImage;

/* Skipped pixels black on white. */
gboolean zelk_xform_dist_vis_draw_magic_pxs (ZelkXformDistMap *map,
                                             ZelkCairoImage **img) ZELK_NOEXCEPT;
/* Nested red rectangles and, in blue, their borders traced through the map. */
gboolean zelk_xform_dist_vis_draw_rects (ZelkXformDistMap *map, ZelkCairoImage **img,
                                         gdouble density) ZELK_NOEXCEPT;
/* A regular grid drawn at the source coordinates its points are taken from. */
gboolean zelk_xform_dist_vis_draw_content_grid (ZelkXformDistMap *map, ZelkCairoImage **img,
                                                gdouble density) ZELK_NOEXCEPT;
/* A regular grid resampled through the map. */
gboolean zelk_xform_dist_vis_draw_grid (ZelkXformDistMap *map, ZelkCairoImage **img,
                                        gdouble density) ZELK_NOEXCEPT;
/* One arrow per grid cell from a source coordinate to its output pixel. */
gboolean zelk_xform_dist_vis_draw_arrows (ZelkXformDistMap *map, ZelkCairoImage **img,
                                          gdouble density) ZELK_NOEXCEPT;
/* Displacement direction as hue, size as brightness up to *max_dist (255 without one). A
 * value below 1 is replaced by the largest displacement of the map. */
gboolean zelk_xform_dist_vis_draw_polar (ZelkXformDistMap *map, ZelkCairoImage **img,
                                         gdouble *max_dist) ZELK_NOEXCEPT;

/* img resampled bilinearly through the map: a (height, width) or (height, width, channels)
 * array of unsigned integers of the map's size. *out must point to NULL and receives a new
 * reference. Skipped elements give 0; compact leaves out the skipped lines and columns and
 * gives (new height, new width, channels). */
gboolean zelk_xform_dist_vis_apply_map_compact (ZelkXformDistMap *map, ZelkArray *img,
                                                ZelkArray **out, gboolean compact) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_vis_apply_map (ZelkXformDistMap *map, ZelkArray *img,
                                        ZelkArray **out) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_XFORM_VISUALIZATION_H */
