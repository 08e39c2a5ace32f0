/* Gain computations: the scale and offset controls of the gain stage, maps that make a grey
 * image uniform, a synthetic vignetting correction and the comparison of two maps. */
#ifndef ZELK_XFORM_GAIN_H
#define ZELK_XFORM_GAIN_H

#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-array.h>
#include <zelk/zelk-xform-core.h>
#include <zelk/zelk-xform-gain-map.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

typedef enum {
  ZELK_XFORM_GAIN_AUTO_OFFSET = 0, /* scale and offset both chosen */
  ZELK_XFORM_GAIN_ZERO_OFFSET = 1  /* offset 0 */
} ZelkXformGainMode;

/* Scale and offset for an image whose values lie in [min, max]. */
gdouble zelk_xform_gain_calc_scale_auto_offset (guint min, guint max) ZELK_NOEXCEPT;
gdouble zelk_xform_gain_calc_scale_zero_offset (guint min, guint max) ZELK_NOEXCEPT;
gdouble zelk_xform_gain_calc_offset (guint min, guint max, gdouble scale) ZELK_NOEXCEPT;

/* Raw control values: scale 0x4000 per 1.0, offset 255 per 1.0. */
gboolean zelk_xform_validate_scale (ZelkXformDevice *xform, gint value) ZELK_NOEXCEPT;
gboolean zelk_xform_validate_offset (ZelkXformDevice *xform, gint value) ZELK_NOEXCEPT;
gdouble zelk_xform_convert_scale (guint value) ZELK_NOEXCEPT;
gdouble zelk_xform_convert_offset (guint value) ZELK_NOEXCEPT;
gboolean zelk_xform_have_scale (ZelkXformDevice *xform) ZELK_NOEXCEPT;
gboolean zelk_xform_set_scale (ZelkXformDevice *xform, gdouble scale) ZELK_NOEXCEPT;
gboolean zelk_xform_set_offset (ZelkXformDevice *xform, gdouble offset) ZELK_NOEXCEPT;

/* A map of the gain stage's element size that makes the image uniform; the image is converted
 * to little-endian in place. On failure *offset and *scale may hold the chosen values and
 * *map stays NULL. */
gboolean zelk_xform_gain_calculate_uniform_map (ZelkXformDevice *xform, ZelkArray *image,
                                                gdouble *offset, gdouble *scale,
                                                ZelkXformGainMap **map,
                                                ZelkXformGainMode mode) ZELK_NOEXCEPT;
/* The uniform map of a synthetic lens falloff (cos^4) over the gain stage's frame. */
gboolean zelk_xform_gain_calc_vignetting_corr (ZelkXformDevice *xform, gdouble *offset,
                                               gdouble *scale, ZelkXformGainMap **map,
                                               ZelkXformGainMode mode, gdouble focal_length,
                                               gdouble pixel_size) ZELK_NOEXCEPT;
/* The mean absolute difference of two maps of one size; average may be NULL. */
gboolean zelk_xform_gain_compare (ZelkXformGainMap *gain1, ZelkXformGainMap *gain2,
                                  gfloat *average) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_XFORM_GAIN_H */
