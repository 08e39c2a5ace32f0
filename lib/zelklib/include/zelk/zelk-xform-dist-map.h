/* Distortion maps: for every output pixel the source coordinate it is fetched from.
 *
 * Element (x, y) of the (height, width) array, 8 bytes little-endian: x frac (guint16, 1/65536),
 * x int (gint16), y frac (guint16), y int (gint16). An integer part of -1 is a skip value: x int
 * -1 drops the column, y int -1 the whole line. */
#ifndef ZELK_XFORM_DIST_MAP_H
#define ZELK_XFORM_DIST_MAP_H

#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-array.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

#define ZELK_XFORM_DIST_ELEMENT_SIZE 8
/* The integer part that marks a skipped column or line. */
#define ZELK_XFORM_DIST_SKIP (-1)

typedef struct {
  ZelkArray *array;
} ZelkXformDistMap;

ZelkXformDistMap *zelk_xform_dist_map_new (guint width, guint height) ZELK_NOEXCEPT;
ZelkXformDistMap *zelk_xform_dist_map_new_from_array (ZelkArray *arr) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_map_validate_array (ZelkArray *arr) ZELK_NOEXCEPT;
void zelk_xform_dist_map_free (ZelkXformDistMap *map) ZELK_NOEXCEPT;
ZelkArray *zelk_xform_dist_map_get_array_ref (ZelkXformDistMap *map) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_map_get_dimensions (ZelkXformDistMap *map, guint *width,
                                             guint *height) ZELK_NOEXCEPT;

/* Coordinates beyond what 16 integer bits hold are saturated to the nearest one that fits;
 * NaN is refused. A negative coordinate with a fraction does not read back as written. */
gboolean zelk_xform_dist_to_doubles (gconstpointer ptr, gdouble *x, gdouble *y) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_from_doubles (gpointer ptr, gdouble x, gdouble y) ZELK_NOEXCEPT;
gboolean zelk_xform_get_dist_to_doubles (ZelkXformDistMap *map, guint x, guint y, gdouble *sx,
                                         gdouble *sy) ZELK_NOEXCEPT;
gboolean zelk_xform_set_dist_from_doubles (ZelkXformDistMap *map, guint x, guint y, gdouble sx,
                                           gdouble sy) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_map_set_identity (ZelkXformDistMap *map) ZELK_NOEXCEPT;

gboolean zelk_xform_dist_map_is_magic_value (ZelkXformDistMap *map, guint x, guint y) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_map_is_skip_line (ZelkXformDistMap *map, guint x, guint y) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_map_is_skip_col (ZelkXformDistMap *map, guint x, guint y) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_XFORM_DIST_MAP_H */
