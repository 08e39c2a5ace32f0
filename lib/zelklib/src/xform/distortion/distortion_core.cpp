// The distortion object: a map, its error map, and the states it moves through.
#include "../xform-private.hpp"

ZELK_DEFINE_MODULE_LOGGER(distortion_core_log)
#define LOG(level, ...) ZELK_MODULE_LOG(distortion_core_log, level, __VA_ARGS__)

namespace {

// Every source coordinate into [0, W) x [0, H), flagging the pixels it moved. FALSE when an
// element could not be read or written: the map is then only partly clamped.
bool zelk_xform_dist_prepare_internal(ZelkXformDistortion *dist) noexcept
{
  guint width = 0, height = 0;
  zelk_xform_dist_map_get_dimensions(dist->map, &width, &height);
  for (guint y = 0; y < height; y++) {
    for (guint x = 0; x < width; x++) {
      gdouble sx = 0, sy = 0;
      if (!zelk_xform_get_dist_to_doubles(dist->map, x, y, &sx, &sy)) {
        LOG(ZELK_DEBUG_ERROR, "Failed to get dist array element at position %ux%u", x, y);
        return false;
      }
      // Points already inside the map keep their fractions and are not flagged.
      if (sx >= 0 && sy >= 0 && sx < width && sy < height)
        continue;
      // A coordinate out of range is clamped to the edge. With width 640, -3 becomes 0 and 700
      // becomes 639, while an in-range 639.5 is kept.
      sx = sx < 0 ? 0 : sx >= width ? width - 1.0 : sx;
      sy = sy < 0 ? 0 : sy >= height ? height - 1.0 : sy;
      if (!zelk_xform_set_dist_from_doubles(dist->map, x, y, sx, sy))
        return false;
      // Flags are OR'd in, so a pixel keeps any flag it already had.
      set_error_map_mask(dist, x, y, ZELK_XFORM_ERROR_CLAMPED);
    }
  }
  return true;
}

}  // namespace

extern "C" {

// Any value outside the three states gives "Unknown", so the log lines in
// zelk_xform_dist_update_state stay readable whatever state they print.
const gchar *distortion_state_to_string(ZelkXformDistState state) noexcept
{
  switch (state) {
  case ZELK_XFORM_DIST_STATE_INIT:
    return "Init";
  case ZELK_XFORM_DIST_STATE_PROCESSING:
    return "Processing";
  case ZELK_XFORM_DIST_STATE_POST_PROCESSING:
    return "Post-Processing";
  }
  return "Unknown";
}

// The error map is built from the map's own array, so both have one shape. zelk_xform_dist_free
// later frees the map and the error map. If the error map can't be made, the map stays with the
// caller.
ZelkXformDistortion *zelk_xform_dist_new(ZelkXformDistMap *map) noexcept
{
  g_return_val_if_fail(map, NULL);
  ZelkXformErrorMap *error_map = zelk_xform_error_map_new_from_array(map->array);
  if (!error_map)
    return NULL;
  ZelkXformDistortion *dist = g_new0(ZelkXformDistortion, 1);
  dist->state = ZELK_XFORM_DIST_STATE_INIT;
  dist->map = map;
  dist->error_map = error_map;
  return dist;
}

// Wraps arr first in a map, then in a distortion. If the second step fails, the map record is
// freed after its array pointer is cleared.
ZelkXformDistortion *zelk_xform_dist_new_from_array(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, NULL);
  ZelkXformDistMap *map = zelk_xform_dist_map_new_from_array(arr);
  if (!map)
    return NULL;
  ZelkXformDistortion *dist = zelk_xform_dist_new(map);
  if (!dist) {
    // The array stays the caller's.
    map->array = NULL;
    zelk_xform_dist_map_free(map);
  }
  return dist;
}

void zelk_xform_dist_free(ZelkXformDistortion *dist) noexcept
{
  if (!dist)
    return;
  zelk_xform_dist_map_free(dist->map);
  zelk_xform_error_map_free(dist->error_map);
  g_free(dist);
}

// Returns the distortion's own map pointer, which zelk_xform_dist_free frees.
ZelkXformDistMap *zelk_xform_dist_get_map(ZelkXformDistortion *dist) noexcept
{
  return dist->map;
}

// The reference comes from zelk_xform_dist_map_get_array_ref, which takes it with zelk_array_ref.
ZelkArray *zelk_xform_dist_get_array_ref(ZelkXformDistortion *dist) noexcept
{
  return zelk_xform_dist_map_get_array_ref(dist->map);
}

// Pixels that give no error value are skipped without an error.
void set_error_map_mask(ZelkXformDistortion *dist, guint x, guint y, guint32 flags) noexcept
{
  g_return_if_fail(dist);
  ZelkXformErrorVal *val = zelk_xform_error_map_2d_pix(dist->error_map, x, y);
  if (val)
    val->flags |= flags;
}

gboolean zelk_xform_dist_update_state(ZelkXformDistortion *dist, ZelkXformDistState target) noexcept
{
  g_return_val_if_fail(dist, FALSE);
  // States only move forward. Asking for an earlier state, or one past POST_PROCESSING, fails and
  // changes nothing. Asking for the current state succeeds at once.
  if (target < dist->state || target > ZELK_XFORM_DIST_STATE_POST_PROCESSING) {
    LOG(ZELK_DEBUG_ERROR, "Tried to perform invalid change state from '%s' to '%s'",
        distortion_state_to_string(dist->state), distortion_state_to_string(target));
    return FALSE;
  }
  // The loop steps one state at a time so each transition's work runs once. Going from INIT to
  // POST_PROCESSING passes through PROCESSING and then clamps.
  while (dist->state != target) {
    const ZelkXformDistState from = dist->state;
    ZelkXformDistState next;
    if (from == ZELK_XFORM_DIST_STATE_INIT) {
      next = ZELK_XFORM_DIST_STATE_PROCESSING;
    } else if (from == ZELK_XFORM_DIST_STATE_PROCESSING) {
      // If clamping fails, the state stays PROCESSING, so a later call runs the clamp again over
      // the partly clamped map.
      if (!zelk_xform_dist_prepare_internal(dist))
        return FALSE;
      next = ZELK_XFORM_DIST_STATE_POST_PROCESSING;
    } else {
      return TRUE;
    }
    dist->state = next;
    LOG(ZELK_DEBUG_DEBUG, "Transitioned '%s' -> '%s'", distortion_state_to_string(from),
        distortion_state_to_string(next));
  }
  return TRUE;
}

// Once this has run, zelk_xform_dist_apply_homography and zelk_xform_dist_perspective_correct
// fail, because they ask for the earlier PROCESSING state.
gboolean zelk_xform_dist_prepare(ZelkXformDistortion *dist) noexcept
{
  return zelk_xform_dist_update_state(dist, ZELK_XFORM_DIST_STATE_POST_PROCESSING);
}

gboolean zelk_xform_dist_write(ZelkXformDevice *xform, ZelkXformDistortion *dist) noexcept
{
  g_return_val_if_fail(xform && dist, FALSE);
  // The map is clamped before it is sent. The first write of an unprepared distortion runs the
  // clamp, and later writes find that state already reached.
  if (!zelk_xform_dist_update_state(dist, ZELK_XFORM_DIST_STATE_POST_PROCESSING))
    return FALSE;
  LOG(ZELK_DEBUG_DEBUG, "Writing to device");
  if (!zelk_xform_write_dist(xform, dist->map)) {
    LOG(ZELK_DEBUG_ERROR, "Failed to write distortion");
    return FALSE;
  }
  return TRUE;
}

gboolean zelk_xform_dist_check_readback(ZelkXformDevice *xform, ZelkXformDistortion *dist, gfloat *avg,
                                        gfloat threshold, gfloat cap) noexcept
{
  g_return_val_if_fail(xform && dist, FALSE);
  LOG(ZELK_DEBUG_DEBUG, "Performing readback");
  ZelkXformDistMap *readback = NULL;
  if (!zelk_xform_read_dist(xform, &readback)) {
    LOG(ZELK_DEBUG_ERROR, "Failed to read back distortion");
    return FALSE;
  }
  LOG(ZELK_DEBUG_DEBUG, "Running comparison");
  // The stored map is passed as map1, so the sizes come from it. Differences are flagged into the
  // distortion's own error map, replacing values left by an earlier readback.
  const gboolean ok = zelk_xform_dist_compare_euclidean(dist->map, readback, avg, dist->error_map, threshold, cap);
  // The readback is freed whether or not the comparison succeeded.
  zelk_xform_dist_map_free(readback);
  return ok;
}

gboolean zelk_xform_dist_gen_error_map_ppm(ZelkXformDistortion *dist, const gchar *fileloc) noexcept
{
  GError *error = NULL;
  if (!zelk_xform_error_map_gen_ppm(dist->error_map, fileloc, &error, 0)) {
    // The message falls back to an empty string when no GError was set.
    LOG(ZELK_DEBUG_ERROR, "Outputting error map failed: %s", error ? error->message : "");
    g_clear_error(&error);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
