// Crops, line skips and the largest valid region of distortion maps.
#include "../xform-private.hpp"

#include <vector>

ZELK_DEFINE_MODULE_LOGGER(post_processing_log)
#define LOG(level, ...) ZELK_MODULE_LOG(post_processing_log, level, __VA_ARGS__)
#define LOG_AS(func, level, ...) ZELK_MODULE_LOG_AS(post_processing_log, func, level, __VA_ARGS__)

namespace {

// Takes (x, y) out of the picture.
bool skip_element(ZelkXformDistortion *dist, guint x, guint y, guint32 flag, const gchar *func) noexcept
{
  set_error_map_mask(dist, x, y, flag);
  if (zelk_xform_set_dist_from_doubles(dist->map, x, y, ZELK_XFORM_DIST_SKIP, ZELK_XFORM_DIST_SKIP))
    return true;
  LOG_AS(func, ZELK_DEBUG_ERROR, "Failed to set dist array element at position %ux%u", x, y);
  return false;
}

gboolean zelk_xform_dist_crop_priv(ZelkXformDistortion *dist, guint x0, guint y0, guint width, guint height,
                                   guint32 flag) noexcept
{
  g_return_val_if_fail(dist, FALSE);
  guint W = 0, H = 0;
  if (!zelk_xform_dist_map_get_dimensions(dist->map, &W, &H))
    return FALSE;
  // In 64 bits: a width near 2^32 must not wrap back into the frame.
  const guint64 x_end = static_cast<guint64>(x0) + width, y_end = static_cast<guint64>(y0) + height;
  if (x_end > W || y_end > H) {
    LOG(ZELK_DEBUG_ERROR,
        "Error when setting distortion cropping: cropping area [%u,%u],[%u,%u] does not fit in distortion with size "
        "(%u,%u)",
        x0, width, y0, height, W, H);
    return FALSE;
  }
  if (!zelk_xform_dist_update_state(dist, ZELK_XFORM_DIST_STATE_POST_PROCESSING))
    return FALSE;
  for (guint y = 0; y < H; y++)
    for (guint x = 0; x < W; x++)
      if ((x < x0 || x >= x_end || y < y0 || y >= y_end) && !skip_element(dist, x, y, flag, G_STRFUNC))
        return FALSE;
  return TRUE;
}

gfloat factor_in_range(gfloat f) noexcept
{
  return std::isnan(f) ? 0.0f : CLAMP(f, 0.0f, 1.0f);
}

struct Rectangle {
  guint area = 0, left = 0, bottom = 0, width = 0, height = 0;
};

// The largest rectangle under the column heights of the free runs ending in row y. Columns of
// equal height are all kept on the stack, so every popped column's left edge is the column
// just right of the one below it.
void largest_in_row(const std::vector<guint> &heights, guint y, Rectangle &best) noexcept
{
  std::vector<guint> stack;
  const guint W = static_cast<guint>(heights.size());
  auto evaluate = [&](guint right_end) {
    const guint h = heights[stack.back()];
    stack.pop_back();
    const guint left = stack.empty() ? 0 : stack.back() + 1;
    const guint width = right_end - left;
    const guint64 area = static_cast<guint64>(h) * width;
    if (area > best.area)
      best = {static_cast<guint>(area), left, y, width, h};
  };
  for (guint x = 0; x < W; x++) {
    while (!stack.empty() && heights[stack.back()] > heights[x])
      evaluate(x);
    stack.push_back(x);
  }
  while (!stack.empty())
    evaluate(W);
}

}  // namespace

extern "C" {

gboolean zelk_xform_dist_crop(ZelkXformDistortion *dist, guint x0, guint y0, guint width, guint height) noexcept
{
  return zelk_xform_dist_crop_priv(dist, x0, y0, width, height, ZELK_XFORM_ERROR_CROP);
}

gboolean zelk_xform_dist_line_skip(ZelkXformDistortion *dist, gfloat fw, gfloat fh) noexcept
{
  g_return_val_if_fail(dist, FALSE);
  if (!zelk_xform_dist_update_state(dist, ZELK_XFORM_DIST_STATE_POST_PROCESSING))
    return FALSE;
  LOG(ZELK_DEBUG_DEBUG, "Clamping factors (w:%f,h:%f) to [0,1]", fw, fh);
  fw = factor_in_range(fw);
  fh = factor_in_range(fh);
  guint W = 0, H = 0;
  zelk_xform_dist_map_get_dimensions(dist->map, &W, &H);
  guint nw = static_cast<guint>(static_cast<gfloat>(W) * fw);
  const guint nh = static_cast<guint>(static_cast<gfloat>(H) * fh);
  if (nw % 4 != 0) {
    const guint down = nw - nw % 4, up = down + 4;
    const guint chosen = up > W ? down : up;
    LOG(ZELK_DEBUG_DEBUG, "Width must be multiple of 4, Correcting %d->%d", nw, chosen);
    nw = chosen;
    fw = static_cast<gfloat>(nw) / static_cast<gfloat>(W);
  }
  if (nw == 0 || nh == 0) {
    LOG(ZELK_DEBUG_DEBUG, "Scaling factor too small, not performing operations");
    return TRUE;
  }
  if (nw == W && nh == H) {
    LOG(ZELK_DEBUG_DEBUG, "Input frame is equal to output, passing");
    return TRUE;
  }
  gdouble a_y = 0;
  for (guint y = 0; y < H; y++) {
    a_y += fh;
    guint budget = W - nw;
    gdouble a_x = 0;
    for (guint x = 0; x < W; x++) {
      a_x += fw;
      bool skip = false;
      if (a_y < 1) {
        skip = true;
        if (a_x >= 1)
          a_x -= 1;
      } else if (a_x >= 1) {
        a_x -= 1;
      } else if (budget > 0) {
        skip = true;
        budget--;
      }
      if (skip && !skip_element(dist, x, y, ZELK_XFORM_ERROR_LINE_SKIP, G_STRFUNC))
        return FALSE;
    }
    if (a_y >= 1)
      a_y -= 1;
  }
  return TRUE;
}

gboolean zelk_xform_dist_apply_max_valid_region(ZelkXformDistortion *dist, guint32 flags) noexcept
{
  g_return_val_if_fail(dist, FALSE);
  if (flags == 0) {
    LOG(ZELK_DEBUG_ERROR, "Must specify an error type to look for");
    return FALSE;
  }
  guint W = 0, H = 0;
  if (!zelk_xform_dist_update_state(dist, ZELK_XFORM_DIST_STATE_POST_PROCESSING) ||
      !zelk_xform_dist_map_get_dimensions(dist->map, &W, &H))
    return FALSE;
  std::vector<guint> heights(W, 0);
  Rectangle best;
  for (guint y = 0; y < H; y++) {
    for (guint x = 0; x < W; x++) {
      const ZelkXformErrorVal *val = zelk_xform_error_map_2d_pix(dist->error_map, x, y);
      if (!val)
        return FALSE;
      heights[x] = (val->flags & flags) ? 0 : heights[x] + 1;
    }
    largest_in_row(heights, y, best);
  }
  LOG(ZELK_DEBUG_DEBUG, "Largest empty rectange: a:%u, llx:%u, lly:%u, w:%u, h:%u", best.area, best.left, best.bottom,
      best.width, best.height);
  return zelk_xform_dist_crop_priv(dist, best.left, best.bottom - best.height + 1, best.width, best.height,
                                   ZELK_XFORM_ERROR_MAX_VALID_REGION);
}

}  // extern "C"
