/*
 * Tests the array file format and the PAM writer: the exact bytes written, round trips through a
 * file, a stream and a pipe, refusal of malformed headers with a ZELK_IO_ERROR code and no partial
 * result, and failed writes that leave no file. array_file builds the expected file bytes by hand,
 * and the bad-file cases patch them at fixed offsets. ReadResult owns whatever a read returns and
 * frees it. PipeFeed serves bytes through a /dev/fd path from a writer thread, so the reader gets
 * a source it cannot seek.
 */
#include "imaging-test.hpp"

#include "zelk/zelk-io.h"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace {

// The file of identifier "id", element size, dims and data, laid out by hand.
std::vector<guint8>
array_file (guint32 ele_size, std::vector<guint32> dims, const std::vector<guint8> &data)
{
  // Eight magic bytes, then little-endian fields. With two dims the offsets are: identifier length
  // 8, identifier 12, element size 14, dim count 18, dims 22 and 26, 8-byte data size 30, data 38.
  std::vector<guint8> f = { 'Z', 'E', 'L', 'K', 'A', 'R', 'R', 0x01 };
  // Appends v as 4 little-endian bytes.
  auto u32 = [&] (guint32 v) {
    for (int i = 0; i < 4; i++)
      f.push_back (static_cast<guint8> (v >> (8 * i)));
  };
  u32 (2);
  f.push_back ('i');
  f.push_back ('d');
  u32 (ele_size);
  u32 (dims.size ());
  for (guint32 d : dims)
    u32 (d);
  // The data size is a 64-bit field, written as its low half followed by a zero high half.
  u32 (data.size ());
  u32 (0);
  f.insert (f.end (), data.begin (), data.end ());
  return f;
}

// The destructor frees whatever a read left, so each failure check depends on the reader leaving
// identifier and array NULL.
struct ReadResult {
  gboolean ok;
  gchar *identifier = nullptr;
  ZelkArray *array = nullptr;
  GError *error = nullptr;
  ~ReadResult ()
  {
    g_free (identifier);
    zelk_array_unref (array);
    g_clear_error (&error);
  }
};

void
read_array (const std::string &path, guint ele_size, ReadResult &r)
{
  // ele_size is the size the caller expects; reads pass 0 to accept the 2- and 4-byte files, and a
  // nonzero size that differs from the file's fails.
  r.ok = zelk_io_array_read_from_file (path.c_str (), &r.identifier, ele_size, &r.array, nullptr, &r.error);
}

}  // namespace

TEST (ArrayFile, WritesTheDocumentedLayoutAndReadsItBack)
{
  LogCapture log;
  TempDir dir;
  struct Case {
    guint ele_size;
    std::vector<guint> dims;
    std::vector<guint8> data;
  } cases[] = {
    { 1, { 2, 3 }, { 1, 2, 3, 4, 5, 6 } },
    { 8, { 2, 1 }, { 1, 2, 3, 4, 5, 6, 7, 8, 0xf8, 0xf7, 0xf6, 0xf5, 0xf4, 0xf3, 0xf2, 0xf1 } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.ele_size);
    ZelkArray *array = make_array (c.ele_size, c.dims, c.data);
    std::string path = dir.file ("map");
    GError *error = nullptr;
    // The file must equal the hand-built layout byte for byte.
    ASSERT_TRUE (zelk_io_array_write_to_file (path.c_str (), "id", array, nullptr, &error));
    EXPECT_EQ (read_file (path),
               array_file (c.ele_size, std::vector<guint32> (c.dims.begin (), c.dims.end ()), c.data));

    ReadResult r;
    read_array (path, c.ele_size, r);
    ASSERT_TRUE (r.ok) << r.error->message;
    EXPECT_STREQ (r.identifier, "id");
    ASSERT_EQ (r.array->dim_no, c.dims.size ());
    EXPECT_EQ (std::vector<guint> (r.array->dims, r.array->dims + 2), c.dims);
    EXPECT_EQ (r.array->ele_size, c.ele_size);
    EXPECT_EQ (packed_bytes (r.array), c.data);
    // The array read back is new, holding one reference.
    EXPECT_EQ (r.array->ref_count, 1);
    // The caller's array keeps its single reference.
    EXPECT_EQ (array->ref_count, 1);
    zelk_array_unref (array);
  }
}

TEST (ArrayFile, PaddedAndBigEndianArraysAreWrittenPackedLittleEndianAndLeftAlone)
{
  LogCapture log;
  TempDir dir;
  // A 2 x 2 view of 2-byte elements with rows padded to 6 bytes, stored big-endian.
  ZelkArray *view = zelk_array_new_endian (2, ZELK_ARRAY_BE);
  // 2 rows 6 bytes apart; each holds two 2-byte elements and 2 padding bytes (0xee below).
  guint dims[] = { 2, 2 }, strides[] = { 12, 6 };
  ASSERT_TRUE (zelk_array_set_dims_and_strides (view, 2, dims, strides));
  // 0x0102 is stored big-endian, so the file must hold 02 01, and the padding must be dropped.
  const guint8 stored[12] = { 0x01, 0x02, 0x03, 0x04, 0xee, 0xee, 0x05, 0x06, 0x07, 0x08, 0xee, 0xee };
  memcpy (zelk_array_get_data (view), stored, sizeof stored);
  // And a packed big-endian 4-byte one.
  ZelkArray *be = make_array (4, { 2 }, { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 });
  // Setting the field marks the stored bytes as big-endian without converting them.
  be->endianness = ZELK_ARRAY_BE;

  struct Case {
    ZelkArray *array;
    std::vector<guint8> packed_le;
  } cases[] = {
    { view, { 0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07 } },
    { be, { 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55 } },
  };
  for (const auto &c : cases) {
    // The whole memory is kept so that any byte swapping or compacting done in place during the
    // write shows up.
    std::vector<guint8> before = memory_bytes (c.array);
    guint flags = c.array->flags;
    std::string path = dir.file ("map");
    GError *error = nullptr;
    ASSERT_TRUE (zelk_io_array_write_to_file (path.c_str (), "id", c.array, nullptr, &error));
    std::vector<guint8> file = read_file (path);
    // The data ends the file, so its last bytes are the packed little-endian elements.
    EXPECT_EQ (std::vector<guint8> (file.end () - c.packed_le.size (), file.end ()), c.packed_le);
    EXPECT_EQ (memory_bytes (c.array), before);
    EXPECT_EQ (c.array->endianness, ZELK_ARRAY_BE);
    EXPECT_EQ (c.array->flags, flags);

    ReadResult r;
    // The copy read back is little-endian even though the source array was big-endian.
    read_array (path, 0, r);
    ASSERT_TRUE (r.ok);
    EXPECT_EQ (packed_bytes (r.array), c.packed_le);
    EXPECT_EQ (r.array->endianness, ZELK_ARRAY_LE);
    zelk_array_unref (c.array);
  }
}

TEST (ArrayFile, StreamGetsTheSameBytesAsTheFile)
{
  LogCapture log;
  TempDir dir;
  ZelkArray *array = make_array (1, { 3 }, { 7, 8, 9 });
  char *buf = nullptr;
  size_t len = 0;
  FILE *stream = open_memstream (&buf, &len);
  GError *error = nullptr;
  ASSERT_TRUE (zelk_io_array_write_to_stream (stream, "id", array, nullptr, &error));
  // fclose flushes, and only then are buf and len valid.
  fclose (stream);
  EXPECT_EQ (std::vector<guint8> (buf, buf + len), array_file (1, { 3 }, { 7, 8, 9 }));
  free (buf);
  zelk_array_unref (array);
}

TEST (ArrayFile, BadFilesGiveAnErrorAndNoResult)
{
  LogCapture log;
  TempDir dir;
  std::vector<guint8> good = array_file (1, { 2, 2 }, { 1, 2, 3, 4 });
  // Overwrites bytes starting at offset at, keeping the file's length.
  auto with = [&] (gsize at, std::vector<guint8> bytes) {
    std::vector<guint8> f = good;
    std::copy (bytes.begin (), bytes.end (), f.begin () + at);
    return f;
  };
  // Offsets: identifier length 8, element size 14, dim count 18, dims 22 and 26, data size 30.
  struct Case {
    // Cases: an identifier length of 0xffff runs past the end; 12 is the first identifier byte;
    // dims of 65536 × 65536 make 2^32 elements; a dim of 4 needs 8 bytes against the 4 given; the
    // 0x80 is the top byte of the 64-bit size. "element size 3" is read with 0, so the size alone
    // makes it fail. Only the wrong magic gives the identifier code.
    const char *name;
    std::vector<guint8> file;
    guint want_size;
    gint code;
  } cases[] = {
    { "empty", {}, 1, ZELK_IO_ERROR_FORMAT },
    { "cut in the magic", { good.begin (), good.begin () + 5 }, 1, ZELK_IO_ERROR_FORMAT },
    { "cut in the dim count", { good.begin (), good.begin () + 20 }, 1, ZELK_IO_ERROR_FORMAT },
    { "cut in the dims", { good.begin (), good.begin () + 24 }, 1, ZELK_IO_ERROR_FORMAT },
    { "cut in the data size", { good.begin (), good.begin () + 33 }, 1, ZELK_IO_ERROR_FORMAT },
    { "cut in the data", { good.begin (), good.end () - 1 }, 1, ZELK_IO_ERROR_FORMAT },
    { "wrong magic", with (0, { 'P', '7' }), 1, ZELK_IO_ERROR_IDENTIFIER },
    { "identifier past the end", with (8, { 0xff, 0xff, 0, 0 }), 1, ZELK_IO_ERROR_FORMAT },
    { "identifier longer than the file", with (8, { 0xff, 0x0f, 0, 0 }), 1, ZELK_IO_ERROR_FORMAT },
    { "identifier with a NUL", with (12, { 0 }), 1, ZELK_IO_ERROR_FORMAT },
    { "other element size", good, 8, ZELK_IO_ERROR_FORMAT },
    { "element size 3", with (14, { 3 }), 0, ZELK_IO_ERROR_FORMAT },
    { "no dims", with (18, { 0 }), 1, ZELK_IO_ERROR_FORMAT },
    { "nine dims", with (18, { 9 }), 1, ZELK_IO_ERROR_FORMAT },
    { "zero dim", with (22, { 0 }), 1, ZELK_IO_ERROR_FORMAT },
    { "dims that overflow", with (22, { 0, 0, 1, 0, 0, 0, 1, 0 }), 1, ZELK_IO_ERROR_FORMAT },
    { "dims above the data", with (22, { 4 }), 1, ZELK_IO_ERROR_FORMAT },
    { "data size mismatch", with (30, { 5 }), 1, ZELK_IO_ERROR_FORMAT },
    { "huge data size", with (30, { 0, 0, 0, 0, 0, 0, 0, 0x80 }), 1, ZELK_IO_ERROR_FORMAT },
    { "data past the elements",
      [&] {
        auto f = good;
        f.push_back (0);
        return f;
      }(),
      1, ZELK_IO_ERROR_FORMAT },
  };
  // Each case must fail in the ZELK_IO_ERROR domain with the listed code and leave no identifier
  // or array.
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    std::string path = dir.file ("bad");
    write_file (path, c.file);
    ReadResult r;
    read_array (path, c.want_size, r);
    EXPECT_FALSE (r.ok);
    ASSERT_NE (r.error, nullptr);
    EXPECT_EQ (r.error->domain, ZELK_IO_ERROR);
    EXPECT_EQ (r.error->code, c.code) << r.error->message;
    EXPECT_EQ (r.identifier, nullptr);
    EXPECT_EQ (r.array, nullptr);
  }
  ReadResult missing;
  read_array (dir.file ("missing"), 1, missing);
  ASSERT_FALSE (missing.ok);
  EXPECT_EQ (missing.error->code, ZELK_IO_ERROR_FILE);
  // A missing file gives the file code, and its message carries the system's text for the missing
  // path.
  EXPECT_NE (strstr (missing.error->message, "No such file"), nullptr);
}

// The reader's end of a pipe as a path, and a thread that writes `bytes` into it and closes it.
class PipeFeed {
public:
  // The writer runs on its own thread because the files fed are larger than a pipe holds, and
  // writing them from the reading thread would block.
  explicit PipeFeed (std::vector<guint8> bytes) : bytes_ (std::move (bytes))
  {
    EXPECT_EQ (pipe (fds_), 0);
    // On Linux, opening /dev/fd/N duplicates the pipe's read end, so the reader gets it by path.
    path_ = "/dev/fd/" + std::to_string (fds_[0]);
    writer_ = std::thread ([this] {
      for (gsize done = 0; done < bytes_.size ();) {
        const ssize_t n = write (fds_[1], bytes_.data () + done, bytes_.size () - done);
        // Stops when a write fails, so the thread can still close and be joined.
        if (n <= 0)
          break;
        done += static_cast<gsize> (n);
      }
      // Closing the write end gives the reader end of file.
      close (fds_[1]);
    });
  }
  ~PipeFeed ()
  {
    // Drained to the writer's close, so that it never writes into a closed pipe.
    char sink[4096];
    while (read (fds_[0], sink, sizeof sink) > 0) {
    }
    close (fds_[0]);
    // Joined only after draining, since the writer may still be blocked on a full pipe.
    writer_.join ();
  }
  const std::string &path () const
  {
    return path_;
  }

private:
  std::vector<guint8> bytes_;
  int fds_[2] = { -1, -1 };
  std::string path_;
  std::thread writer_;
};

// An array file whose header claims `elements` bytes of data, followed by only `data`.
std::vector<guint8>
claiming_file (guint32 elements, const std::vector<guint8> &data)
{
  std::vector<guint8> f = array_file (1, { elements }, data);
  // The data size field follows the one dimension, at offset 26.
  for (int i = 0; i < 4; i++)
    f[26 + i] = static_cast<guint8> (elements >> (8 * i));
  return f;
}

// Reads `file` through a pipe with room in the address space for what arrives, not for what
// the header claims; 0 when the read failed as truncated.
int
read_in_small_space (const std::vector<guint8> &file)
{
  g_autofree gchar *status = nullptr;
  // VmSize is the current address space in KiB.
  g_file_get_contents ("/proc/self/status", &status, nullptr, nullptr);
  const gchar *vm = status ? strstr (status, "VmSize:") : nullptr;
  const guint64 kib = vm ? g_ascii_strtoull (vm + 7, nullptr, 10) : 0;
  // The limit is the current size plus 512 MiB, room for a few MiB of data but not for a G_MAXUINT
  // claim.
  const struct rlimit limit = { (kib << 10) + (512u << 20), RLIM_INFINITY };
  if (kib == 0 || setrlimit (RLIMIT_AS, &limit) != 0)
    return 2;
  PipeFeed feed (file);
  ReadResult r;
  read_array (feed.path (), 1, r);
  // The message goes to stderr, where EXPECT_EXIT looks for "is truncated".
  fprintf (stderr, "%s\n", r.error ? r.error->message : "no error");
  // 0 only for a failed read with the format code and no array.
  return !r.ok && r.error && r.error->code == ZELK_IO_ERROR_FORMAT && !r.array ? 0 : 1;
}

TEST (ArrayFile, PipeGivesTheSameArrayAsAFile)
{
  LogCapture log;
  TempDir dir;
  // Larger than a pipe holds and than one piece of the reader.
  std::vector<guint8> data (3 * 1024 * 1024 + 5);
  for (gsize i = 0; i < data.size (); i++)
    data[i] = static_cast<guint8> (i * 7 + i / 251);
  const std::vector<guint8> file = array_file (1, { static_cast<guint32> (data.size ()) }, data);
  std::string path = dir.file ("map");
  write_file (path, file);
  PipeFeed feed (file);
  // The same bytes are read once from the file and once from the pipe, and both must give the same
  // array.
  for (const std::string &from : { path, feed.path () }) {
    SCOPED_TRACE (from);
    ReadResult r;
    read_array (from, 1, r);
    ASSERT_TRUE (r.ok) << r.error->message;
    EXPECT_STREQ (r.identifier, "id");
    EXPECT_EQ (packed_bytes (r.array), data);
  }
}

TEST (ArrayFile, PipeClaimingMoreThanItHoldsIsTruncatedWithoutAllocatingTheClaim)
{
  struct Case {
    const char *name;
    std::vector<guint8> file;
  } cases[] = {
    { "largest claim, 5 bytes", claiming_file (G_MAXUINT, { 1, 2, 3, 4, 5 }) },
    { "largest claim, no data", claiming_file (G_MAXUINT, {}) },
    { "one byte short", claiming_file (8, { 1, 2, 3, 4, 5, 6, 7 }) },
    { "2 MiB claim, 1 MiB given", claiming_file (2u << 20, std::vector<guint8> (1u << 20, 9)) },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.name);
    // EXPECT_EXIT runs this in a child process, so the address-space limit never reaches the rest
    // of the tests; _exit returns the code without running the child's exit handlers.
    EXPECT_EXIT (_exit (read_in_small_space (c.file)), ::testing::ExitedWithCode (0), "is truncated");
  }
}

TEST (ArrayFile, FailedWriteLeavesNoFile)
{
  LogCapture log;
  TempDir dir;
  ZelkArray *empty = zelk_array_new (1);
  std::string path = dir.file ("map");
  GError *error = nullptr;
  // An array without elements cannot be written, and the failed write leaves nothing at the path.
  EXPECT_FALSE (zelk_io_array_write_to_file (path.c_str (), "id", empty, nullptr, &error));
  ASSERT_NE (error, nullptr);
  EXPECT_EQ (error->code, ZELK_IO_ERROR_FORMAT);
  g_clear_error (&error);
  EXPECT_FALSE (g_file_test (path.c_str (), G_FILE_TEST_EXISTS));
  // A path inside a missing directory fails with the file code instead.
  EXPECT_FALSE (zelk_io_array_write_to_file (dir.file ("no/dir").c_str (), "id", empty, nullptr, &error));
  EXPECT_EQ (error->code, ZELK_IO_ERROR_FILE);
  g_clear_error (&error);
  zelk_array_unref (empty);
}

TEST (Pam, TwoByOneImageBytes)
{
  LogCapture log;
  TempDir dir;
  // Dims are height 1, width 2, 3 bytes per pixel, which become WIDTH 2, HEIGHT 1 and DEPTH 3 in
  // the header.
  ZelkArray *array = make_array (1, { 1, 2, 3 }, { 255, 0, 0, 1, 2, 3 });
  ZelkIoPam *pam = zelk_io_pam_new_from_array (array, ZELK_IO_PAM_RGB);
  ASSERT_NE (pam, nullptr);
  std::string path = dir.file ("image.pam");
  GError *error = nullptr;
  ASSERT_TRUE (zelk_io_pam_write_to_file (pam, path.c_str (), nullptr, &error));
  std::string head = "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
  std::vector<guint8> want (head.begin (), head.end ());
  want.insert (want.end (), { 255, 0, 0, 1, 2, 3 });
  EXPECT_EQ (read_file (path), want);
  zelk_io_pam_unref (pam);
  // Unreferencing NULL must log nothing.
  zelk_io_pam_unref (nullptr);
}

TEST (Pam, RefusesOtherShapesAndLeavesTheArrayToTheCaller)
{
  LogCapture log;
  // Two dims, and a pixel of four bytes.
  for (auto [dims, count] : { std::pair{ std::vector<guint>{ 2, 3 }, 6 }, { { 1, 1, 4 }, 4 } }) {
    ZelkArray *array = make_array (1, dims, std::vector<guint8> (count));
    EXPECT_EQ (zelk_io_pam_new_from_array (array, ZELK_IO_PAM_RGB), nullptr);
    // A refused array keeps only the caller's reference.
    EXPECT_EQ (array->ref_count, 1);
    zelk_array_unref (array);
  }
}
