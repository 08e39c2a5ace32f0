// Internal conventions of libzelk-xform, shared by its source modules.
#pragma once

#include "zelk-private.hpp"

#include <cmath>
#include <cstring>

#include "zelk/zelk-array-ops.h"
#include "zelk/zelk-math.h"
#include "zelk/zelk-net.h"
#include "zelk/zelk-v4l2-core.h"
#include "zelk/zelk-xform.h"

namespace zelk_xform {

// A new (height, width) array of ele_size zeroed elements for a map constructor; guards
// under the constructors' shared name.
gboolean new_array(ZelkArray **img, guint ele_size, guint width, guint height) noexcept;

// The record of a map kind (a struct holding its array) over an array its validation accepted.
template <typename Map> Map *map_from_array(ZelkArray *arr, bool valid) noexcept
{
  if (!valid)
    return NULL;
  Map *map = g_new0(Map, 1);
  map->array = arr;
  return map;
}

template <typename Map>
Map *map_of_size(guint ele_size, guint width, guint height, Map *(*from_array)(ZelkArray *)) noexcept
{
  ZelkArray *array = NULL;
  if (!new_array(&array, ele_size, width, height))
    return NULL;
  Map *map = from_array(array);
  if (!map)
    zelk_array_unref(array);
  return map;
}

template <typename Map> void map_free(Map *map) noexcept
{
  if (!map)
    return;
  if (map->array)
    zelk_array_unref(map->array);
  g_free(map);
}

// A colour as bytes of red, green and blue.
struct Rgb {
  guint8 r, g, b;
};

// The open stage and the frame size its output node reports (the size writing checks maps
// against); FALSE when the stage is not open or the query fails, which is logged under `func`.
bool stage_frame_size(ZelkXformDevice *xform, guint subdev, ZelkXformSubdev **sd, guint *width, guint *height,
                      const gchar *func) noexcept;

// Width (dimension 1) and height (dimension 0) of a map's array.
void array_dimensions(ZelkArray *array, guint *width, guint *height) noexcept;

// One distortion element: the source coordinate of an output pixel.
struct DistElement {
  guint16 x_frac;
  gint16 x_int;
  guint16 y_frac;
  gint16 y_int;
};

inline DistElement load_dist_element(gconstpointer ptr) noexcept
{
  guint16 raw[4];
  memcpy(raw, ptr, sizeof raw);
  return {GUINT16_FROM_LE(raw[0]), static_cast<gint16>(GUINT16_FROM_LE(raw[1])), GUINT16_FROM_LE(raw[2]),
          static_cast<gint16>(GUINT16_FROM_LE(raw[3]))};
}

inline void store_dist_element(gpointer ptr, const DistElement &e) noexcept
{
  // One 64-bit little-endian word: the four fields in order, lowest first.
  const guint64 word = static_cast<guint64>(e.x_frac) | static_cast<guint64>(static_cast<guint16>(e.x_int)) << 16 |
                       static_cast<guint64>(e.y_frac) << 32 | static_cast<guint64>(static_cast<guint16>(e.y_int)) << 48;
  const guint64 le = GUINT64_TO_LE(word);
  memcpy(ptr, &le, sizeof le);
}

inline bool is_skip(const DistElement &e) noexcept
{
  return e.x_int == ZELK_XFORM_DIST_SKIP || e.y_int == ZELK_XFORM_DIST_SKIP;
}

// The largest coordinate 16 integer and 16 fraction bits hold.
constexpr gdouble kDistMax = G_MAXINT16 + 65535.0 / 65536.0;

// Integer part and fraction, both truncated toward zero, each kept in 16 bits as the core
// reads them: a negative fraction is stored in two's complement. Out-of-range values
// saturate; NaN has no coding.
inline bool encode_dist_coordinate(gdouble value, guint16 *frac, gint16 *integer) noexcept
{
  if (std::isnan(value))
    return false;
  value = value < G_MININT16 ? G_MININT16 : value > kDistMax ? kDistMax : value;
  // In range now, so the conversion truncates toward zero as trunc would, without a libm call.
  const gint32 whole = static_cast<gint32>(value);
  *integer = static_cast<gint16>(whole);
  *frac = static_cast<guint16>(static_cast<gint32>((value - whole) * 65536.0));
  return true;
}

inline gdouble decode_dist_coordinate(guint16 frac, gint16 integer) noexcept
{
  return integer + frac / 65536.0;
}

// Where rewriting a map's coordinates stopped, when it did.
struct RewriteStop {
  enum { None, Read, Write } failed;
  guint x, y;
};

// Elements from..to-1 of a row through f(&sx, &sy); returns the first one whose result has
// no coding (left as it was), or to.
template <typename F> guint rewrite_elements(guint8 *row, guint from, guint to, const F &f) noexcept
{
  for (guint x = from; x < to; x++) {
    guint8 *ptr = row + static_cast<gsize>(x) * ZELK_XFORM_DIST_ELEMENT_SIZE;
    DistElement e = load_dist_element(ptr);
    gdouble sx = decode_dist_coordinate(e.x_frac, e.x_int), sy = decode_dist_coordinate(e.y_frac, e.y_int);
    f(&sx, &sy);
    if (!encode_dist_coordinate(sx, &e.x_frac, &e.x_int) || !encode_dist_coordinate(sy, &e.y_frac, &e.y_int))
      return x;
    store_dist_element(ptr, e);
  }
  return to;
}

// Every row through rewrite_row(row, width), which returns how many leading elements it
// rewrote; stops at the first row it did not finish, leaving the ones before it rewritten.
template <typename RowFn> RewriteStop rewrite_rows(ZelkXformDistMap *map, const RowFn &rewrite_row) noexcept
{
  guint width = 0, height = 0;
  array_dimensions(map->array, &width, &height);
  for (guint y = 0; y < height; y++) {
    auto *row = static_cast<guint8 *>(zelk_array_get_2d_element_pointer(map->array, 0, y));
    if (!row)
      return {RewriteStop::Read, 0, y};
    const guint done = rewrite_row(row, width);
    if (done < width)
      return {RewriteStop::Write, done, y};
  }
  return {RewriteStop::None, 0, 0};
}

// Every element's source coordinate through f(&sx, &sy), row by row.
template <typename F> RewriteStop rewrite_coordinates(ZelkXformDistMap *map, const F &f) noexcept
{
  return rewrite_rows(map, [&f](guint8 *row, guint width) { return rewrite_elements(row, 0, width, f); });
}

// Logs where a rewrite stopped, under `func`; TRUE when it did not.
gboolean rewrite_finished(RewriteStop stop, const gchar *func) noexcept;

}  // namespace zelk_xform
