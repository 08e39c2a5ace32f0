// The array-file reader on any file, as a regular file or through a pipe, with the element
// size the caller asks for: the first byte picks both. The format has one way to write each array: a file
// that reads is written again under its identifier and must come out as the same bytes.
#include "fuzz-file.hpp"

#include <zelk/zelk-io.h>

#include <cstring>

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  if (size == 0)
    return 0;
  static constexpr guint kSizes[] = { 0, 1, 2, 4, 8 };
  const guint ele_size = kSizes[data[0] % G_N_ELEMENTS (kSizes)];
  gchar *identifier = nullptr;
  ZelkArray *array = nullptr;
  GError *error = nullptr;
  const bool through_pipe = data[0] & 0x80;
  if (through_pipe && size - 1 > FuzzPipe::kCapacity)
    return 0;
  FuzzPipe pipe (data + 1, through_pipe ? size - 1 : 0);
  const gchar *path = through_pipe ? pipe.path () : fuzz_file (data + 1, size - 1);
  const gboolean ok = zelk_io_array_read_from_file (path, &identifier, ele_size, &array, nullptr, &error);
  FUZZ_CHECK (ok ? identifier && array && !error : error != nullptr);
  if (!ok) {
    FUZZ_CHECK (error->domain == ZELK_IO_ERROR);
    g_error_free (error);
    return 0;
  }
  FuzzMemStream written;
  FUZZ_CHECK (zelk_io_array_write_to_stream (written.stream, identifier, array, nullptr, nullptr));
  written.close ();
  FUZZ_CHECK (written.size == size - 1 && memcmp (written.data, data + 1, size - 1) == 0);
  zelk_array_unref (array);
  g_free (identifier);
  return 0;
}
