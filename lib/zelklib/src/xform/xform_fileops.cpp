// Gain and distortion maps in array files, each kind under its own identifier.
#include "xform-private.hpp"

#include "zelk/zelk-io.h"

// Helpers log through this module logger under the name of the public function they serve, not
// under their own name.
ZELK_DEFINE_MODULE_LOGGER(fileops_log)
#define LOG_AS(func, level, ...) ZELK_MODULE_LOG_AS(fileops_log, func, level, __VA_ARGS__)

namespace {

// What tells the two kinds of map apart in a file.
template <typename Map> struct MapKind;

// Gain maps are read with one-byte elements. Both kinds give read_map and write_map the same five
// members, so the helpers differ only in the kind chosen by the map type.
template <> struct MapKind<ZelkXformGainMap> {
  static constexpr const gchar *identifier = ZELK_XFORM_GAIN_MAP_IDENTIFIER;
  static constexpr guint ele_size = 1;
  static constexpr const gchar *wrong_identifier = "Incorrect gain map identifier. Expecting '%s', got '%s'";
  static constexpr const gchar *not_created = "failed to create gain map";
  static ZelkXformGainMap *wrap(ZelkArray *array) noexcept
  {
    return zelk_xform_gain_map_new_from_array(array);
  }
  static ZelkArray *array_ref(ZelkXformGainMap *map) noexcept
  {
    return zelk_xform_gain_map_get_array_ref(map);
  }
};

// Distortion maps are read with elements of ZELK_XFORM_DIST_ELEMENT_SIZE bytes. Otherwise they are
// handled exactly like gain maps.
template <> struct MapKind<ZelkXformDistMap> {
  static constexpr const gchar *identifier = ZELK_XFORM_DIST_MAP_IDENTIFIER;
  static constexpr guint ele_size = ZELK_XFORM_DIST_ELEMENT_SIZE;
  static constexpr const gchar *wrong_identifier = "Incorrect distortion identifier. Expecting '%s', got '%s'";
  static constexpr const gchar *not_created = "failed to create dist map";
  static ZelkXformDistMap *wrap(ZelkArray *array) noexcept
  {
    return zelk_xform_dist_map_new_from_array(array);
  }
  static ZelkArray *array_ref(ZelkXformDistMap *map) noexcept
  {
    return zelk_xform_dist_map_get_array_ref(map);
  }
};

// Reads the array and its stored identifier, checks the identifier against the kind's, then wraps
// the array as a map. On every failure path *map is left NULL, and the identifier and array taken
// so far are released. `func` is the public caller's name, used for the log line.
template <typename Map> gboolean read_map(const gchar *fileloc, Map **map, GError **error, const gchar *func) noexcept
{
  using Kind = MapKind<Map>;
  *map = NULL;
  gchar *identifier = NULL;
  ZelkArray *array = NULL;
  // The element size passed here is the kind's, so the reader sizes the array's elements for that
  // map type.
  if (!zelk_io_array_read_from_file(fileloc, &identifier, Kind::ele_size, &array, NULL, error))
    return FALSE;
  // Only the expected length is compared: a stored identifier may go on after it.
  if (strncmp(identifier, Kind::identifier, strlen(Kind::identifier)) != 0) {
    // The error names both the expected identifier and the one found in the file.
    g_set_error(error, ZELK_IO_ERROR, 0, Kind::wrong_identifier, Kind::identifier, identifier);
    zelk_array_unref(array);
    g_free(identifier);
    return FALSE;
  }
  // The identifier is needed only for the check, so it is freed before wrapping.
  g_free(identifier);
  *map = Kind::wrap(array);
  if (!*map) {
    // Logged under `func`, so the line names the public read function rather than this template.
    LOG_AS(func, ZELK_DEBUG_ERROR, "%s", Kind::not_created);
    zelk_array_unref(array);
    return FALSE;
  }
  return TRUE;
}

// The map's array under its kind's identifier, through one of the io library's writers.
template <typename Map, typename Writer> gboolean write_map(Map *map, Writer write) noexcept
{
  // The reference taken here is dropped right after the write, whatever the write returns.
  ZelkArray *array = MapKind<Map>::array_ref(map);
  const gboolean ok = write(MapKind<Map>::identifier, array);
  zelk_array_unref(array);
  return ok;
}

}  // namespace

extern "C" {

// Passing G_STRFUNC makes any log line from read_map name this function. The template picks the
// gain kind from the map's type.
gboolean zelk_xform_read_gain_from_file(const gchar *fileloc, ZelkXformGainMap **map, GError **error) noexcept
{
  return read_map(fileloc, map, error, G_STRFUNC);
}

gboolean zelk_xform_read_dist_from_file(const gchar *fileloc, ZelkXformDistMap **map, GError **error) noexcept
{
  return read_map(fileloc, map, error, G_STRFUNC);
}

gboolean zelk_xform_write_gain_to_file(const gchar *fileloc, ZelkXformGainMap *map, GError **error) noexcept
{
  // NULL for either argument returns FALSE with a GLib critical; `error` is not set.
  g_return_val_if_fail(fileloc && map, FALSE);
  // The lambda captures the destination and `error` by reference, and write_map supplies the
  // identifier and the array.
  return write_map(map, [&](const gchar *id, ZelkArray *array) {
    return zelk_io_array_write_to_file(fileloc, id, array, NULL, error);
  });
}

gboolean zelk_xform_write_gain_to_stream(FILE *stream, ZelkXformGainMap *map, GError **error) noexcept
{
  g_return_val_if_fail(stream && map, FALSE);
  return write_map(map, [&](const gchar *id, ZelkArray *array) {
    return zelk_io_array_write_to_stream(stream, id, array, NULL, error);
  });
}

gboolean zelk_xform_write_dist_to_file(const gchar *fileloc, ZelkXformDistMap *map, GError **error) noexcept
{
  g_return_val_if_fail(fileloc && map, FALSE);
  return write_map(map, [&](const gchar *id, ZelkArray *array) {
    return zelk_io_array_write_to_file(fileloc, id, array, NULL, error);
  });
}

gboolean zelk_xform_write_dist_to_stream(FILE *stream, ZelkXformDistMap *map, GError **error) noexcept
{
  g_return_val_if_fail(stream && map, FALSE);
  return write_map(map, [&](const gchar *id, ZelkArray *array) {
    return zelk_io_array_write_to_stream(stream, id, array, NULL, error);
  });
}

}  // extern "C"
