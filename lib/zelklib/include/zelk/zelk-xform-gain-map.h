/* Gain maps: one gain from 0 to 255 per pixel, 255 the identity. */
#ifndef ZELK_XFORM_GAIN_MAP_H
#define ZELK_XFORM_GAIN_MAP_H

#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-array.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

/* array: one-byte elements, dims (height, width) or (height, width, 1). */
typedef struct {
  ZelkArray *array;
} ZelkXformGainMap;

/* The content of a new map is unspecified (zeroed by this library). */
ZelkXformGainMap *zelk_xform_gain_map_new (guint width, guint height) ZELK_NOEXCEPT;
/* Takes over the caller's reference when the array is valid; else NULL and the array stays the
 * caller's. */
ZelkXformGainMap *zelk_xform_gain_map_new_from_array (ZelkArray *arr) ZELK_NOEXCEPT;
gboolean zelk_xform_gain_map_validate_array (ZelkArray *arr) ZELK_NOEXCEPT;
void zelk_xform_gain_map_free (ZelkXformGainMap *map) ZELK_NOEXCEPT;
ZelkArray *zelk_xform_gain_map_get_array_ref (ZelkXformGainMap *map) ZELK_NOEXCEPT;
gboolean zelk_xform_gain_map_get_dimensions (ZelkXformGainMap *map, guint *width,
                                             guint *height) ZELK_NOEXCEPT;
gboolean zelk_xform_gain_map_set_identity (ZelkXformGainMap *map) ZELK_NOEXCEPT;
guint8 *zelk_xform_gain_map_get_val_ptr (ZelkXformGainMap *map, guint x, guint y) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_XFORM_GAIN_MAP_H */
