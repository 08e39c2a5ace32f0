/* A distortion map carried through its processing states with its error map, and the
 * comparison of two maps. */
#ifndef ZELK_XFORM_DISTORTION_H
#define ZELK_XFORM_DISTORTION_H

#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-xform-core.h>
#include <zelk/zelk-xform-dist-map.h>
#include <zelk/zelk-xform-error-map.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

/* Forward only: geometric edits happen in Processing; crops, writing and checks in
 * Post-Processing, after every source coordinate was clamped into the frame. */
typedef enum {
  ZELK_XFORM_DIST_STATE_INIT = 0,
  ZELK_XFORM_DIST_STATE_PROCESSING = 1,
  ZELK_XFORM_DIST_STATE_POST_PROCESSING = 2
} ZelkXformDistState;

typedef struct {
  ZelkXformDistState state;
  ZelkXformDistMap *map;
  ZelkXformErrorMap *error_map; /* one element per map element */
} ZelkXformDistortion;

/* "Init", "Processing", "Post-Processing", or "Unknown". */
const gchar *distortion_state_to_string (ZelkXformDistState state) ZELK_NOEXCEPT;

/* Takes over the map on success; NULL leaves it the caller's. */
ZelkXformDistortion *zelk_xform_dist_new (ZelkXformDistMap *map) ZELK_NOEXCEPT;
ZelkXformDistortion *zelk_xform_dist_new_from_array (ZelkArray *arr) ZELK_NOEXCEPT;
void zelk_xform_dist_free (ZelkXformDistortion *dist) ZELK_NOEXCEPT;
ZelkXformDistMap *zelk_xform_dist_get_map (ZelkXformDistortion *dist) ZELK_NOEXCEPT;
ZelkArray *zelk_xform_dist_get_array_ref (ZelkXformDistortion *dist) ZELK_NOEXCEPT;
void set_error_map_mask (ZelkXformDistortion *dist, guint x, guint y, guint32 flags) ZELK_NOEXCEPT;

/* Moves forward to the target, clamping when Processing is left; a backward target, or one
 * past Post-Processing, changes nothing and fails, as does a map that cannot be clamped
 * whole (the object then stays in Processing). */
gboolean zelk_xform_dist_update_state (ZelkXformDistortion *dist,
                                       ZelkXformDistState target) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_prepare (ZelkXformDistortion *dist) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_write (ZelkXformDevice *xform, ZelkXformDistortion *dist) ZELK_NOEXCEPT;
/* The core's map against the object's, by the Euclidean comparison into its error map. */
gboolean zelk_xform_dist_check_readback (ZelkXformDevice *xform, ZelkXformDistortion *dist,
                                         gfloat *avg, gfloat threshold, gfloat cap) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_gen_error_map_ppm (ZelkXformDistortion *dist,
                                            const gchar *fileloc) ZELK_NOEXCEPT;

/* Per pixel distance of the two maps' source coordinates; a pixel farther than the threshold
 * gets ZELK_XFORM_ERROR_COMPARE with its distance (at most a positive cap) in the error map.
 * Comparisons only add flags: a pixel now within the threshold keeps a flag it had. avg: the
 * total over every pixel of whole distances (Manhattan: half the sum of the whole-pixel axis
 * differences, cut to whole pixels), divided by the pixel count. */
gboolean zelk_xform_dist_compare_manhattan (ZelkXformDistMap *dist1, ZelkXformDistMap *dist2,
                                            gfloat *avg, ZelkXformErrorMap *error_map,
                                            gfloat threshold, gfloat cap) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_compare_euclidean (ZelkXformDistMap *dist1, ZelkXformDistMap *dist2,
                                            gfloat *avg, ZelkXformErrorMap *error_map,
                                            gfloat threshold, gfloat cap) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_XFORM_DISTORTION_H */
