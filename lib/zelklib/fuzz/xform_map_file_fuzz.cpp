// The map-file reader of libzelk-xform on any file, as a gain map and as a distortion map
// (the first byte picks). A map that reads is written to a stream, and what was written must
// read back and write out again byte for byte.
#include "fuzz-file.hpp"

#include <zelk/zelk-xform-fileops.h>

#include <cstring>

namespace {

template <typename Map, typename Read, typename Write, typename Free>
void round_trip(const uint8_t *data, size_t size, Read read, Write write, Free release)
{
  Map *map = reinterpret_cast<Map *>(0x1);
  GError *error = nullptr;
  const gboolean ok = read(fuzz_file(data, size), &map, &error);
  FUZZ_CHECK(ok ? map && !error : !map && error);
  if (!ok) {
    g_error_free(error);
    return;
  }
  FuzzMemStream first;
  FUZZ_CHECK(write(first.stream, map, nullptr));
  first.close();
  release(map);

  Map *again = nullptr;
  FUZZ_CHECK(read(fuzz_file(reinterpret_cast<const uint8_t *>(first.data), first.size), &again, nullptr));
  FuzzMemStream second;
  FUZZ_CHECK(write(second.stream, again, nullptr));
  second.close();
  release(again);
  FUZZ_CHECK(first.size == second.size && memcmp(first.data, second.data, first.size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  if (data[0] & 1)
    round_trip<ZelkXformGainMap>(data + 1, size - 1, zelk_xform_read_gain_from_file,
                                 zelk_xform_write_gain_to_stream, zelk_xform_gain_map_free);
  else
    round_trip<ZelkXformDistMap>(data + 1, size - 1, zelk_xform_read_dist_from_file,
                                 zelk_xform_write_dist_to_stream, zelk_xform_dist_map_free);
  return 0;
}
