// Pictures of a distortion map drawn with cairo, and resampling of images through a map.
#include "xform-private.hpp"

#include <algorithm>

#include "zelk/zelk-cairo.h"
#include "zelk/zelk-geometry.h"
#include "zelk/zelk-xform-visualization.h"

ZELK_DEFINE_MODULE_LOGGER(vis_log)
#define LOG(level, ...) ZELK_MODULE_LOG(vis_log, level, __VA_ARGS__)
// A record under the name of the exported function that the helper works for.
#define LOG_AS(func, level, ...) ZELK_MODULE_LOG_AS(vis_log, func, level, __VA_ARGS__)

namespace {

using zelk_xform::Rgb;

constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kGrey{127, 127, 127};
constexpr gdouble kLineWidth = 3.0;
constexpr guint kFinestGrid = 12;

void set_colour(cairo_t *cr, Rgb c) noexcept
{
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

void paint_background(cairo_t *cr, Rgb c) noexcept
{
  set_colour(cr, c);
  cairo_paint(cr);
}

// NaN counts as the coarsest setting.
gdouble clamp_density(gdouble density) noexcept
{
  if (!(density > 0.0))
    return 0.0;
  return std::min(density, 1.0);
}

ZelkCairoImage *create_img(ZelkXformDistMap *map) noexcept
{
  g_return_val_if_fail(map, NULL);
  guint width = 0, height = 0;
  if (!zelk_xform_dist_map_get_dimensions(map, &width, &height))
    return NULL;
  return zelk_cairo_new_image(CAIRO_FORMAT_RGB24, width, height);
}

guint calc_grid_size(ZelkXformDistMap *map, gdouble density) noexcept
{
  g_return_val_if_fail(map, kFinestGrid);
  guint width = 0, height = 0;
  if (!zelk_xform_dist_map_get_dimensions(map, &width, &height))
    return kFinestGrid;
  const guint coarse = std::max({width / 5, height / 5, kFinestGrid});
  const gdouble d = clamp_density(density);
  return static_cast<guint>((static_cast<gdouble>(kFinestGrid) - coarse) * d + coarse);
}

bool is_magic(ZelkXformDistMap *map, guint x, guint y) noexcept
{
  return zelk_xform_dist_map_is_magic_value(map, x, y);
}

// One 1x1 rectangle per magic pixel, all filled at once.
void draw_magic_pxs(ZelkXformDistMap *map, cairo_t *cr, guint width, guint height, Rgb c) noexcept
{
  for (guint y = 0; y < height; y++)
    for (guint x = 0; x < width; x++)
      if (is_magic(map, x, y))
        cairo_rectangle(cr, x, y, 1.0, 1.0);
  set_colour(cr, c);
  cairo_fill(cr);
}

// An image of the map's size with a context on it, painted in the background colour.
struct Picture {
  ZelkCairoImage *img = NULL;
  cairo_t *cr = NULL;
  guint width = 0, height = 0;
};

bool open_picture(ZelkXformDistMap *map, const gchar *func, Rgb background, Picture *p) noexcept
{
  if (!zelk_xform_dist_map_get_dimensions(map, &p->width, &p->height))
    return false;
  p->img = create_img(map);
  if (!p->img)
    return false;
  p->cr = zelk_cairo_new_context(p->img);
  if (!p->cr) {
    LOG_AS(func, ZELK_DEBUG_ERROR, "Failed to get cairo context");
    zelk_cairo_free_image(p->img);
    p->img = NULL;
    return false;
  }
  paint_background(p->cr, background);
  return true;
}

// Ends the drawing; the image goes to *out only when every step succeeded.
gboolean close_picture(Picture *p, bool drawn, ZelkCairoImage **out) noexcept
{
  cairo_destroy(p->cr);
  if (!drawn) {
    zelk_cairo_free_image(p->img);
    return FALSE;
  }
  *out = p->img;
  return TRUE;
}

// Steps shared by every picture: the image, its background, the drawing, and the image
// handed over only when the drawing succeeded.
template <typename Draw>
gboolean make_picture(ZelkXformDistMap *map, const gchar *func, Rgb background, ZelkCairoImage **out,
                      Draw draw) noexcept
{
  Picture p;
  if (!open_picture(map, func, background, &p))
    return FALSE;
  return close_picture(&p, draw(p), out);
}

// A magic element breaks the traced line; the next valid one starts a new piece.
bool add_map_point_to_path(ZelkXformDistMap *map, cairo_t *cr, guint x, guint y, bool *start) noexcept
{
  if (is_magic(map, x, y)) {
    *start = true;
    return true;
  }
  gdouble sx = 0, sy = 0;
  if (!zelk_xform_get_dist_to_doubles(map, x, y, &sx, &sy))
    return false;
  // Pixel indices: through the pixel centres, as the drawing helpers do.
  if (*start) {
    cairo_move_to(cr, sx + 0.5, sy + 0.5);
    *start = false;
  } else {
    cairo_line_to(cr, sx + 0.5, sy + 0.5);
  }
  return true;
}

// The border of one rectangle, every third output pixel. Signed counters: the downward walks
// end below zero.
bool trace_rect(ZelkXformDistMap *map, cairo_t *cr, gdouble x0, gdouble y0, gdouble x1, gdouble y1) noexcept
{
  const gint left = static_cast<gint>(x0), top = static_cast<gint>(y0);
  const gint right = static_cast<gint>(x1), bottom = static_cast<gint>(y1);
  bool start = true;
  cairo_new_path(cr);
  for (gint x = left; x <= x1; x += 3)
    if (!add_map_point_to_path(map, cr, x, top, &start))
      return false;
  for (gint y = top; y <= y1; y += 3)
    if (!add_map_point_to_path(map, cr, right, y, &start))
      return false;
  for (gint x = right; x >= x0; x -= 3)
    if (!add_map_point_to_path(map, cr, x, bottom, &start))
      return false;
  for (gint y = bottom; y >= y0; y -= 3)
    if (!add_map_point_to_path(map, cr, left, y, &start))
      return false;
  cairo_stroke(cr);
  return true;
}

bool draw_rects(ZelkXformDistMap *map, const Picture &p, gdouble density) noexcept
{
  const guint m = std::min(p.width / 24, p.height / 24);
  const guint base = m >= 3 ? m - 3 : 0;
  const guint n = static_cast<guint>(base * clamp_density(density) + 3);
  const gdouble step = 0.5 / n;
  const gdouble w = p.width, h = p.height;
  zelk_cairo_set_line_width_px(p.cr, kLineWidth);
  // Repeated addition, not t = i * step: the last rectangle may be a degenerate one.
  for (gdouble t = 0.0; t < 0.5; t += step) {
    const gdouble x0 = t * w, y0 = t * h, x1 = (1 - t) * w - 1, y1 = (1 - t) * h - 1;
    set_colour(p.cr, kRed);
    if (!zelk_cairo_draw_quadrilateral(p.cr, 0, x0, y0, x1, y0, x1, y1, x0, y1))
      return false;
    set_colour(p.cr, kBlue);
    if (!trace_rect(map, p.cr, x0, y0, x1, y1))
      return false;
  }
  draw_magic_pxs(map, p.cr, p.width, p.height, kBlack);
  return true;
}

// The segments of the regular grid of spacing g, as pairs of output pixels.
template <typename Segment> bool for_grid_segments(guint width, guint height, guint g, Segment segment) noexcept
{
  for (guint y = 0; y < height; y += g)
    for (guint x = 0; x + g < width; x += g)
      if (!segment(x, y, x + g, y))
        return false;
  for (guint x = 0; x < width; x += g)
    for (guint y = 0; y + g < height; y += g)
      if (!segment(x, y, x, y + g))
        return false;
  return true;
}

void set_grid_pen(cairo_t *cr, Rgb c) noexcept
{
  set_colour(cr, c);
  zelk_cairo_set_line_width_px(cr, kLineWidth);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
}

bool draw_content_grid(ZelkXformDistMap *map, const Picture &p, gdouble density) noexcept
{
  draw_magic_pxs(map, p.cr, p.width, p.height, kBlue);
  set_grid_pen(p.cr, kBlack);
  return for_grid_segments(p.width, p.height, calc_grid_size(map, density),
                           [&](guint xa, guint ya, guint xb, guint yb) noexcept {
                             if (is_magic(map, xa, ya) || is_magic(map, xb, yb))
                               return true;
                             gdouble sxa, sya, sxb, syb;
                             if (!zelk_xform_get_dist_to_doubles(map, xa, ya, &sxa, &sya) ||
                                 !zelk_xform_get_dist_to_doubles(map, xb, yb, &sxb, &syb))
                               return false;
                             zelk_cairo_draw_line(p.cr, sxa, sya, sxb, syb);
                             return true;
                           });
}

// The regular grid itself, before the warp.
ZelkCairoImage *draw_grid(ZelkXformDistMap *map, gdouble density) noexcept
{
  Picture p;
  if (!open_picture(map, __func__, kWhite, &p))
    return NULL;
  set_grid_pen(p.cr, kBlue);
  for_grid_segments(p.width, p.height, calc_grid_size(map, density),
                    [&](guint xa, guint ya, guint xb, guint yb) noexcept {
                      zelk_cairo_draw_line(p.cr, xa, ya, xb, yb);
                      return true;
                    });
  ZelkCairoImage *img = NULL;
  close_picture(&p, true, &img);
  return img;
}

bool draw_arrows(ZelkXformDistMap *map, const Picture &p, gdouble density) noexcept
{
  draw_magic_pxs(map, p.cr, p.width, p.height, kBlue);
  set_colour(p.cr, kBlack);
  zelk_cairo_set_line_width_px(p.cr, kLineWidth);
  const guint g = calc_grid_size(map, density);
  for (guint cy = 0; cy < p.height; cy += g)
    for (guint cx = 0; cx < p.width; cx += g) {
      const guint x_end = std::min(cx + g, p.width), y_end = std::min(cy + g, p.height);
      bool found = false;
      for (guint y = cy; y < y_end && !found; y++)
        for (guint x = cx; x < x_end && !found; x++) {
          if (is_magic(map, x, y))
            continue;
          found = true;
          gdouble sx, sy;
          if (!zelk_xform_get_dist_to_doubles(map, x, y, &sx, &sy))
            return false;
          zelk_cairo_draw_arrow(p.cr, 0, sx, sy, x, y);
        }
    }
  return true;
}

// Every valid pixel with its source coordinate; false when one cannot be read.
template <typename Visit> bool for_valid_pixels(ZelkXformDistMap *map, guint width, guint height, Visit visit) noexcept
{
  for (guint y = 0; y < height; y++)
    for (guint x = 0; x < width; x++) {
      if (is_magic(map, x, y))
        continue;
      gdouble sx, sy;
      if (!zelk_xform_get_dist_to_doubles(map, x, y, &sx, &sy))
        return false;
      visit(x, y, sx, sy);
    }
  return true;
}

// Hue from the direction of the displacement, brightness from its size up to max_dist.
Rgb polar_colour(gdouble dx, gdouble dy, gdouble max_dist) noexcept
{
  const gdouble d = zelk_geometry_calc_point_dist(dx, dy, 0.0, 0.0);
  gdouble alpha = std::atan2(dy, dx);
  if (alpha < 0)
    alpha += 2 * G_PI;
  // A tiny negative angle rounds up to a whole turn.
  if (alpha >= 2 * G_PI)
    alpha -= 2 * G_PI;
  const gdouble s = alpha / (G_PI / 3);
  const gint k = std::clamp(static_cast<gint>(s), 0, 5);
  const gdouble f = s - k;
  const gdouble r = max_dist > 0 ? std::min(max_dist, d) / max_dist : 0.0;
  const auto byte = [](gdouble v) noexcept { return static_cast<guint8>(std::clamp(std::round(v * 255), 0.0, 255.0)); };
  const guint8 a = byte(r), b = byte((1 - f) * r), c = byte(f * r);
  switch (k) {
  case 0:
    return {a, c, 0};
  case 1:
    return {b, a, 0};
  case 2:
    return {0, a, c};
  case 3:
    return {0, b, a};
  case 4:
    return {c, 0, a};
  default:
    return {a, 0, b};
  }
}

bool draw_polar(ZelkXformDistMap *map, const Picture &p, gdouble *max_dist) noexcept
{
  gdouble m = 255.0;
  if (max_dist && *max_dist >= 1.0) {
    m = *max_dist;
  } else if (max_dist) {
    m = 0.0;
    if (!for_valid_pixels(map, p.width, p.height, [&](guint x, guint y, gdouble sx, gdouble sy) noexcept {
          m = std::max(m, zelk_geometry_calc_point_dist(x, y, sx, sy));
        }))
      return false;
    *max_dist = m;
  }
  return for_valid_pixels(map, p.width, p.height, [&](guint x, guint y, gdouble sx, gdouble sy) noexcept {
    set_colour(p.cr, polar_colour(x - sx, y - sy, m));
    zelk_cairo_paint_px(p.cr, x, y);
  });
}

// The input of a resampling and where its values lie.
struct Source {
  ZelkArray *array;
  guint width, height, channels;
};

// An interpolated value rounded half away from zero into the range of an unsigned element of
// ele_size bytes; a value beyond it (or no number at all) takes the nearest end.
guint64 saturated(gdouble v, guint ele_size) noexcept
{
  const gdouble r = std::round(v);
  if (!(r > 0))
    return 0;
  const guint64 max = ele_size >= 8 ? G_MAXUINT64 : (G_GUINT64_CONSTANT(1) << (8 * ele_size)) - 1;
  // 2^64 and above do not convert; for the narrower sizes max is exact as a double.
  if (r >= 18446744073709551616.0 || r >= static_cast<gdouble>(max))
    return max;
  return static_cast<guint64>(r);
}

// Bilinear sample of every channel at the source coordinate of map element (x, y), written
// to output pixel out_px of an array with the same channel count.
bool sample(ZelkXformDistMap *map, const Source &in, guint x, guint y, ZelkArray *out, guint out_px) noexcept
{
  gdouble sx, sy;
  if (!zelk_xform_get_dist_to_doubles(map, x, y, &sx, &sy))
    return false;
  sx = std::clamp(sx, 0.0, in.width - 1.0);
  sy = std::clamp(sy, 0.0, in.height - 1.0);
  const guint x0 = static_cast<guint>(std::floor(sx)), x1 = static_cast<guint>(std::ceil(sx));
  const guint y0 = static_cast<guint>(std::floor(sy)), y1 = static_cast<guint>(std::ceil(sy));
  const auto at = [&](guint px, guint py, guint k, guint64 *v)
                      noexcept { return zelk_array_get_uint(in.array, (py * in.width + px) * in.channels + k, v); };
  // A whole pixel is copied as it is: a double does not hold every 8-byte value.
  const bool whole = x0 == x1 && y0 == y1;
  const guint ele_size = zelk_array_get_element_size(in.array);
  for (guint k = 0; k < in.channels; k++) {
    guint64 q00, q01 = 0, q10 = 0, q11 = 0;
    if (!at(x0, y0, k, &q00) || (!whole && (!at(x0, y1, k, &q01) || !at(x1, y0, k, &q10) || !at(x1, y1, k, &q11))))
      return false;
    const guint64 v =
        whole ? q00
              : saturated(zelk_geometry_bilinear_interpolation(sx, sy, x0, x1, y0, y1, q00, q01, q10, q11), ele_size);
    if (!zelk_array_set_uint(out, out_px * in.channels + k, v))
      return false;
  }
  return true;
}

bool resample_full(ZelkXformDistMap *map, const Source &in, ZelkArray *out) noexcept
{
  for (guint y = 0; y < in.height; y++)
    for (guint x = 0; x < in.width; x++) {
      const guint px = y * in.width + x;
      if (!is_magic(map, x, y)) {
        if (!sample(map, in, x, y, out, px))
          return false;
        continue;
      }
      for (guint k = 0; k < in.channels; k++)
        if (!zelk_array_set_uint(out, px * in.channels + k, 0))
          return false;
    }
  return true;
}

// Skipped lines (by their first element) and skipped columns left out. The map's geometry
// check counts rows by their number of skips, so a row it counted may still be dropped here:
// only a completely filled output is a result.
bool resample_compact(ZelkXformDistMap *map, const Source &in, ZelkArray *out, guint new_width,
                      guint new_height) noexcept
{
  static constexpr const gchar *func = "zelk_xform_dist_vis_apply_map_compact";
  guint y_out = 0;
  for (guint y = 0; y < in.height; y++) {
    if (zelk_xform_dist_map_is_skip_line(map, 0, y))
      continue;
    if (y_out >= new_height) {
      LOG_AS(func, ZELK_DEBUG_ERROR, "y_out >= new_height (%d >= %d)", y_out, new_height);
      return false;
    }
    guint x_out = 0;
    for (guint x = 0; x < in.width; x++) {
      if (zelk_xform_dist_map_is_skip_col(map, x, y))
        continue;
      if (x_out >= new_width) {
        LOG_AS(func, ZELK_DEBUG_ERROR, "x_out >= new_width, (%d >= %d)", x_out, new_width);
        return false;
      }
      if (!sample(map, in, x, y, out, y_out * new_width + x_out))
        return false;
      x_out++;
    }
    if (x_out < new_width) {
      LOG_AS(func, ZELK_DEBUG_ERROR, "x_out < new_width (%d < %d)", x_out, new_width);
      return false;
    }
    y_out++;
  }
  if (y_out < new_height) {
    LOG_AS(func, ZELK_DEBUG_ERROR, "y_out < new_height (%d < %d)", y_out, new_height);
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

gboolean zelk_xform_dist_vis_draw_magic_pxs(ZelkXformDistMap *map, ZelkCairoImage **img) noexcept
{
  g_return_val_if_fail(map && ZELK_DOUBLE_PTR_CHECK(img), FALSE);
  return make_picture(map, __func__, kWhite, img, [&](const Picture &p) noexcept {
    draw_magic_pxs(map, p.cr, p.width, p.height, kBlack);
    return true;
  });
}

gboolean zelk_xform_dist_vis_draw_rects(ZelkXformDistMap *map, ZelkCairoImage **img, gdouble density) noexcept
{
  g_return_val_if_fail(map && ZELK_DOUBLE_PTR_CHECK(img), FALSE);
  return make_picture(map, __func__, kWhite, img,
                      [&](const Picture &p) noexcept { return draw_rects(map, p, density); });
}

gboolean zelk_xform_dist_vis_draw_content_grid(ZelkXformDistMap *map, ZelkCairoImage **img, gdouble density) noexcept
{
  g_return_val_if_fail(map && ZELK_DOUBLE_PTR_CHECK(img), FALSE);
  return make_picture(map, __func__, kWhite, img,
                      [&](const Picture &p) noexcept { return draw_content_grid(map, p, density); });
}

gboolean zelk_xform_dist_vis_draw_grid(ZelkXformDistMap *map, ZelkCairoImage **img, gdouble density) noexcept
{
  g_return_val_if_fail(map && ZELK_DOUBLE_PTR_CHECK(img), FALSE);
  ZelkCairoImage *grid = draw_grid(map, density);
  if (!grid)
    return FALSE;
  ZelkArray *pixels = zelk_cairo_get_array_ref(grid);
  ZelkArray *warped = NULL;
  ZelkCairoImage *result = NULL;
  if (pixels && zelk_xform_dist_vis_apply_map(map, pixels, &warped)) {
    result = zelk_cairo_new_image_from_array(warped, CAIRO_FORMAT_RGB24);
    zelk_array_unref(warped);
  }
  if (pixels)
    zelk_array_unref(pixels);
  zelk_cairo_free_image(grid);
  if (!result)
    return FALSE;
  *img = result;
  return TRUE;
}

gboolean zelk_xform_dist_vis_draw_arrows(ZelkXformDistMap *map, ZelkCairoImage **img, gdouble density) noexcept
{
  g_return_val_if_fail(map && ZELK_DOUBLE_PTR_CHECK(img), FALSE);
  return make_picture(map, __func__, kWhite, img,
                      [&](const Picture &p) noexcept { return draw_arrows(map, p, density); });
}

gboolean zelk_xform_dist_vis_draw_polar(ZelkXformDistMap *map, ZelkCairoImage **img, gdouble *max_dist) noexcept
{
  g_return_val_if_fail(map && ZELK_DOUBLE_PTR_CHECK(img), FALSE);
  return make_picture(map, __func__, kGrey, img,
                      [&](const Picture &p) noexcept { return draw_polar(map, p, max_dist); });
}

gboolean zelk_xform_dist_vis_apply_map_compact(ZelkXformDistMap *map, ZelkArray *img, ZelkArray **out,
                                               gboolean compact) noexcept
{
  g_return_val_if_fail(map && img && ZELK_DOUBLE_PTR_CHECK(out), FALSE);
  const guint dims = zelk_array_get_nr_dims(img);
  if (dims != 2 && dims != 3) {
    LOG(ZELK_DEBUG_ERROR, "Must be a 2d or 3d input image");
    return FALSE;
  }
  guint width = 0, height = 0;
  if (!zelk_xform_dist_map_get_dimensions(map, &width, &height))
    return FALSE;
  if (zelk_array_get_nth_dim_size(img, 0) != height || zelk_array_get_nth_dim_size(img, 1) != width) {
    LOG(ZELK_DEBUG_ERROR, "width and height of map and image must match");
    return FALSE;
  }
  const Source in{img, width, height, dims == 3 ? zelk_array_get_nth_dim_size(img, 2) : 1};
  ZelkArray *result = NULL;
  bool done = false;
  if (!compact) {
    result = zelk_array_new_from_array(img);
    done = result && resample_full(map, in, result);
  } else {
    guint new_width = 0, new_height = 0;
    done = validate_dist_map_geometry(map, &new_width, &new_height) && new_width && new_height &&
           zelk_array_new_image(zelk_array_get_element_size(img), new_width, new_height, in.channels,
                                zelk_array_get_endianness(img), &result) &&
           resample_compact(map, in, result, new_width, new_height);
  }
  if (!done) {
    if (result)
      zelk_array_unref(result);
    return FALSE;
  }
  *out = result;
  return TRUE;
}

gboolean zelk_xform_dist_vis_apply_map(ZelkXformDistMap *map, ZelkArray *img, ZelkArray **out) noexcept
{
  return zelk_xform_dist_vis_apply_map_compact(map, img, out, FALSE);
}

}  // extern "C"
