// The map-file reader of libzelk-xform on any file, as a gain map or as a distortion map, from
// a regular file or through a pipe (the first byte picks). A map that reads is written to a stream, and what
// was written must read back and write out again byte for byte.
#include "fuzz-file.hpp"

#include <zelk/zelk-xform-fileops.h>

#include <cstring>

namespace {

template <typename Map, typename Read, typename Write, typename Free>
void
round_trip (const uint8_t *data, size_t size, bool through_pipe, Read read, Write write, Free release)
{
  Map *map = reinterpret_cast<Map *> (0x1);
  GError *error = nullptr;
  FuzzPipe pipe (data, through_pipe ? size : 0);
  const gboolean ok = read (through_pipe ? pipe.path () : fuzz_file (data, size), &map, &error);
  // A file that reads but whose array no map accepts fails without an error, only a log record.
  FUZZ_CHECK (ok ? map && !error : !map);
  if (!ok) {
    g_clear_error (&error);
    return;
  }
  FuzzMemStream first;
  FUZZ_CHECK (write (first.stream, map, nullptr));
  first.close ();
  release (map);

  Map *again = nullptr;
  FUZZ_CHECK (read (fuzz_file (reinterpret_cast<const uint8_t *> (first.data), first.size), &again, nullptr));
  FuzzMemStream second;
  FUZZ_CHECK (write (second.stream, again, nullptr));
  second.close ();
  release (again);
  FUZZ_CHECK (first.size == second.size && memcmp (first.data, second.data, first.size) == 0);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  const bool through_pipe = data[0] & 0x80;
  if (through_pipe && size - 1 > FuzzPipe::kCapacity)
    return 0;
  if (data[0] & 1)
    round_trip<ZelkXformGainMap> (data + 1, size - 1, through_pipe, zelk_xform_read_gain_from_file,
                                  zelk_xform_write_gain_to_stream, zelk_xform_gain_map_free);
  else
    round_trip<ZelkXformDistMap> (data + 1, size - 1, through_pipe, zelk_xform_read_dist_from_file,
                                  zelk_xform_write_dist_to_stream, zelk_xform_dist_map_free);
  return 0;
}
