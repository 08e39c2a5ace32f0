/* Cairo images over ZelkArray pixels, and the drawing the map tools need.
 *
 * An image's array is one-byte with dims (height, width, 4): one CAIRO_FORMAT_RGB24 pixel
 * (a native-endian 0x00RRGGBB word, so B, G, R, unused in memory on this little-endian
 * system) per (row, column). Rows lie cairo_format_stride_for_width() bytes apart; should
 * that exceed width x 4, new images pad their rows and wrapped arrays must be padded alike.
 * Coordinates are pixel indices: lines run through pixel centres. */
#ifndef ZELK_CAIRO_H
#define ZELK_CAIRO_H

#include <cairo.h>
#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-array.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

typedef struct _ZelkCairoImage ZelkCairoImage;

/* format: CAIRO_FORMAT_RGB24, the only one supported. A new image is black. */
ZelkCairoImage *zelk_cairo_new_image (cairo_format_t format, guint width,
                                      guint height) ZELK_NOEXCEPT;
/* The image holds its own reference on the array; the caller keeps its own. */
ZelkCairoImage *zelk_cairo_new_image_from_array (ZelkArray *array,
                                                 cairo_format_t format) ZELK_NOEXCEPT;
/* Finishes the surface (drawing on a context left over does nothing) and drops the array. */
void zelk_cairo_free_image (ZelkCairoImage *image) ZELK_NOEXCEPT;
/* A new context on the image (cairo_destroy), or NULL. */
cairo_t *zelk_cairo_new_context (ZelkCairoImage *image) ZELK_NOEXCEPT;
/* A new reference on the image's pixels, with all drawing so far in them. */
ZelkArray *zelk_cairo_get_array_ref (ZelkCairoImage *image) ZELK_NOEXCEPT;

void zelk_cairo_set_line_width_px (cairo_t *cr, gdouble width) ZELK_NOEXCEPT;
void zelk_cairo_draw_line (cairo_t *cr, gdouble x0, gdouble y0, gdouble x1,
                           gdouble y1) ZELK_NOEXCEPT;
/* An arrow from (x0, y0) with its head at (x1, y1). flags: 0. */
void zelk_cairo_draw_arrow (cairo_t *cr, guint flags, gdouble x0, gdouble y0, gdouble x1,
                            gdouble y1) ZELK_NOEXCEPT;
/* The closed outline through the four corners in order; FALSE when cairo failed. flags: 0. */
gboolean zelk_cairo_draw_quadrilateral (cairo_t *cr, guint flags, gdouble x1, gdouble y1,
                                        gdouble x2, gdouble y2, gdouble x3, gdouble y3, gdouble x4,
                                        gdouble y4) ZELK_NOEXCEPT;
/* Paints the pixel that holds (x, y) in the current source. */
void zelk_cairo_paint_px (cairo_t *cr, gdouble x, gdouble y) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_CAIRO_H */
