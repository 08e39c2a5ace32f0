/* Per-pixel record of what was done to, or found wrong with, a distortion map. */
#ifndef ZELK_XFORM_ERROR_MAP_H
#define ZELK_XFORM_ERROR_MAP_H

#include <glib-object.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-array.h>
#include <zelk/zelk-xform-core.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

#define ZELK_XFORM_ERROR (zelk_xform_error_quark ())
#define ZELK_XFORM_ERROR_INTERNAL 0

typedef enum {
  ZELK_XFORM_ERROR_GENERIC = 1 << 0,
  ZELK_XFORM_ERROR_CLAMPED = 1 << 1,
  ZELK_XFORM_ERROR_LINE_SKIP = 1 << 2,
  ZELK_XFORM_ERROR_COMPARE = 1 << 3, /* value: a guint or gdouble */
  ZELK_XFORM_ERROR_CROP = 1 << 4,
  ZELK_XFORM_ERROR_MAX_VALID_REGION = 1 << 5
} ZelkXformErrorFlag;

typedef struct {
  guint32 flags;
  GValue value; /* unset unless a comparison gave one */
} ZelkXformErrorVal;

/* array: dims (height, width) of ZelkXformErrorVal; releasing it unsets every value. */
typedef struct {
  guint width;
  guint height;
  guint size;
  ZelkArray *array;
} ZelkXformErrorMap;

GQuark zelk_xform_error_quark (void) ZELK_NOEXCEPT;

/* Of the larger output frame of the two stages. */
ZelkXformErrorMap *zelk_xform_error_map_new (ZelkXformDevice *xform) ZELK_NOEXCEPT;
ZelkXformErrorMap *zelk_xform_error_map_new_from_array (ZelkArray *array) ZELK_NOEXCEPT;
void zelk_xform_error_map_free (ZelkXformErrorMap *map) ZELK_NOEXCEPT;
ZelkArray *zelk_xform_error_get_array (ZelkXformErrorMap *map) ZELK_NOEXCEPT;
/* The map when the array (or NULL) has its width and height, else NULL. */
ZelkXformErrorMap *zelk_xform_error_map_validate (ZelkXformErrorMap *map,
                                                  ZelkArray *array) ZELK_NOEXCEPT;
ZelkXformErrorVal *zelk_xform_error_map_2d_pix (ZelkXformErrorMap *map, guint x,
                                                guint y) ZELK_NOEXCEPT;
ZelkXformErrorVal *zelk_xform_error_map_pix (ZelkXformErrorMap *map, guint index) ZELK_NOEXCEPT;
/* A PAM colour image, one colour per pixel by its highest flag; compare values are scaled by
 * max_gradient (0: the largest compare value). */
gboolean zelk_xform_error_map_gen_ppm (ZelkXformErrorMap *map, const gchar *fileloc, GError **error,
                                       gfloat max_gradient) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_XFORM_ERROR_MAP_H */
