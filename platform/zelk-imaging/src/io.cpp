/*
 * Reads and writes array files and writes PAM images. The reader checks the magic, then walks the
 * header fields through a Reader that counts the bytes a regular file still holds, so every length
 * and the data size are checked before the array is allocated. For a pipe, whose size is unknown,
 * the data is first gathered in bounded pieces. The writer builds the whole header in one buffer,
 * then writes the elements in one block, or element by element when the array is padded or
 * big-endian. Failures are reported as ZELK_IO_ERROR errors, and the file writers remove a file
 * they did not finish.
 */
#include "imaging-private.hpp"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <glib/gstdio.h>

#include "zelk/zelk-array-ops.h"
#include "zelk/zelk-io.h"

namespace {

constexpr guint8 kMagic[8] = {'Z', 'E', 'L', 'K', 'A', 'R', 'R', 0x01};
constexpr guint32 kMaxIdentifier = 4096;
constexpr guint32 kMaxDims = 8;

bool integer_size(guint ele_size) noexcept
{
  return ele_size == 1 || ele_size == 2 || ele_size == 4 || ele_size == 8;
}

gboolean file_error(GError **error, const gchar *what, const gchar *path, int err) noexcept
{
  g_set_error(error, ZELK_IO_ERROR, ZELK_IO_ERROR_FILE, "Cannot %s '%s': %s", what, path, g_strerror(err));
  return FALSE;
}

// Reads the header fields in order, keeping count of what the file still holds.
struct Reader {
  FILE *file;
  const gchar *path;
  guint64 left;  // bytes still in the file; G_MAXUINT64 when its size is not known
  GError **error;

  bool bytes(void *out, gsize n) noexcept
  {
    // A request larger than what is left fails before any read, so a header that claims more than
    // the file holds ends in a truncation error.
    if (n > left || fread(out, 1, n, file) != n)
      return short_read();
    if (left != G_MAXUINT64)
      left -= n;
    return true;
  }

  bool short_read() noexcept
  {
    // A stream error is reported as a file error with errno; a plain end of file is reported as a
    // truncated format.
    if (ferror(file))
      return file_error(error, "read", path, errno);
    g_set_error(error, ZELK_IO_ERROR, ZELK_IO_ERROR_FORMAT, "'%s' is truncated", path);
    return false;
  }

  // Exactly n bytes, the storage growing only by what has arrived; NULL when fewer came.
  GByteArray *stream(guint64 n) noexcept
  {
    // Pieces of 1 MiB: a pipe that claims gigabytes makes the buffer grow only as data arrives, at
    // most one piece ahead. Example: 2.5 MiB is read as 1, 1 and 0.5 MiB.
    constexpr guint64 kPiece = 1 << 20;
    GByteArray *got = g_byte_array_new();
    while (got->len < n) {
      const guint have = got->len;
      const guint piece = static_cast<guint>(MIN(kPiece, n - have));
      g_byte_array_set_size(got, have + piece);
      const gsize arrived = fread(got->data + have, 1, piece, file);
      // Shrinks back to what fread delivered, so got->len counts only real bytes.
      g_byte_array_set_size(got, have + static_cast<guint>(arrived));
      if (arrived < piece) {
        g_byte_array_unref(got);
        short_read();
        return NULL;
      }
    }
    return got;
  }

  bool u32(guint32 *out) noexcept
  {
    guint8 b[4];
    if (!bytes(b, sizeof b))
      return false;
    *out = b[0] | b[1] << 8 | b[2] << 16 | static_cast<guint32>(b[3]) << 24;
    return true;
  }

  bool u64(guint64 *out) noexcept
  {
    guint32 lo, hi;
    if (!u32(&lo) || !u32(&hi))
      return false;
    *out = lo | static_cast<guint64>(hi) << 32;
    return true;
  }

  G_GNUC_PRINTF(2, 3) bool bad(const gchar *format, ...) noexcept
  {
    va_list args;
    va_start(args, format);
    gchar *text = g_strdup_vprintf(format, args);
    va_end(args);
    g_set_error(error, ZELK_IO_ERROR, ZELK_IO_ERROR_FORMAT, "'%s': %s", path, text);
    g_free(text);
    return false;
  }
};

ZelkArray *read_array(Reader &r, gchar **identifier, guint want_size) noexcept
{
  guint8 magic[sizeof kMagic];
  if (!r.bytes(magic, sizeof magic))
    return NULL;
  if (memcmp(magic, kMagic, sizeof magic) != 0) {
    g_set_error(r.error, ZELK_IO_ERROR, ZELK_IO_ERROR_IDENTIFIER, "'%s' is not an array file", r.path);
    return NULL;
  }
  guint32 id_len;
  if (!r.u32(&id_len))
    return NULL;
  if (id_len > kMaxIdentifier)
    return r.bad("identifier of %u bytes", id_len), nullptr;
  // id_len is at most 4096 here, so the buffer is at most 4097 bytes. The terminator is set before
  // the read so that strlen below stops inside the buffer.
  gchar *id = static_cast<gchar *>(g_malloc(id_len + 1));
  id[id_len] = '\0';
  guint32 ele_size = 0, dim_no = 0;
  guint dims[kMaxDims];
  guint64 data_size = 0, elements = 1;
  // Each later step runs only while ok holds, so the first error set is the one reported.
  bool ok = r.bytes(id, id_len) && r.u32(&ele_size);
  // A strlen shorter than id_len means a NUL byte inside the identifier, which would cut short the
  // string the caller gets.
  if (ok && strlen(id) != id_len)
    ok = r.bad("identifier holds a NUL byte");
  if (ok && !integer_size(ele_size))
    ok = r.bad("element size %u", ele_size);
  if (ok && want_size != 0 && ele_size != want_size)
    ok = r.bad("element size %u, expected %u", ele_size, want_size);
  ok = ok && r.u32(&dim_no);
  if (ok && (dim_no == 0 || dim_no > kMaxDims))
    ok = r.bad("%u dimensions", dim_no);
  for (guint i = 0; ok && i < dim_no; i++) {
    ok = r.u32(&dims[i]);
    if (ok && dims[i] == 0)
      ok = r.bad("dimension %u is zero", i);
    // Checked at each step, so the product never wraps.
    if (ok)
      elements *= dims[i];
    // Example: element size 4 with dims 65536 and 65536 gives 2^32 elements, above G_MAXUINT / 4,
    // and is refused at the second dimension.
    if (ok && elements > G_MAXUINT / ele_size)
      ok = r.bad("dimensions exceed %u bytes", G_MAXUINT);
  }
  ok = ok && r.u64(&data_size);
  if (ok && data_size != elements * ele_size)
    ok = r.bad("data size %" G_GUINT64_FORMAT ", dimensions give %" G_GUINT64_FORMAT, data_size, elements * ele_size);
  // The bytes left in a regular file must equal the data size. If fewer remain, r.bytes(NULL,
  // data_size) fails at its length check without reading and reports truncation; if more remain,
  // the extra bytes are refused.
  if (ok && r.left != G_MAXUINT64 && r.left != data_size)
    ok = r.left < data_size ? r.bytes(NULL, data_size) : r.bad("data past the elements");
  // A file of unknown size (a pipe) only claims its data size: the data comes first, in
  // bounded pieces, and the array is sized once it has all arrived.
  GByteArray *streamed = NULL;
  if (ok && r.left == G_MAXUINT64)
    ok = (streamed = r.stream(data_size)) != NULL;
  ZelkArray *array = NULL;
  if (ok) {
    array = zelk_array_new(ele_size);
    ok = array && zelk_array_resize_and_set_dims(array, dim_no, dims);
    guint8 *data = ok ? static_cast<guint8 *>(zelk_array_get_data(array)) + array->offset : NULL;
    if (ok && streamed)
      memcpy(data, streamed->data, data_size);
    else if (ok)
      ok = r.bytes(data, data_size);
    // For a pipe, a byte after the data means trailing data; EOF confirms that the record ends
    // there.
    if (ok && r.left == G_MAXUINT64 && fgetc(r.file) != EOF)
      ok = r.bad("data past the elements");
    // A failure that set no error, from zelk_array_new or the resize, is reported as an array too
    // large to hold. r.error is tested because the caller may pass no error location.
    if (!ok && r.error && *r.error == NULL)
      r.bad("cannot hold %" G_GUINT64_FORMAT " elements", elements);
  }
  if (streamed)
    g_byte_array_unref(streamed);
  if (!ok) {
    zelk_array_unref(array);
    g_free(id);
    return NULL;
  }
  *identifier = id;
  return array;
}

void put_u32(guint8 *p, guint32 v) noexcept
{
  for (int i = 0; i < 4; i++)
    p[i] = static_cast<guint8>(v >> (8 * i));
}

}  // namespace

GQuark zelk_io_error_quark(void) noexcept
{
  return g_quark_from_static_string("zelk-io-error-quark");
}

gboolean zelk_io_array_read_from_file(const gchar *path, gchar **identifier, guint ele_size, ZelkArray **array,
                                      gpointer, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(path && ZELK_DOUBLE_PTR_CHECK(identifier) && ZELK_DOUBLE_PTR_CHECK(array), error,
                                     FALSE);
  FILE *file = fopen(path, "rb");
  if (file == NULL)
    return file_error(error, "open", path, errno);
  // A regular file's size bounds every field before anything is allocated.
  struct stat st;
  // G_MAXUINT64 marks an unknown size, for a pipe, a device or a failed fstat, so Reader skips its
  // length checks and read_array streams the data.
  guint64 size = G_MAXUINT64;
  if (fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode))
    size = static_cast<guint64>(st.st_size);
  Reader r{file, path, size, error};
  ZelkArray *result = read_array(r, identifier, ele_size);
  fclose(file);
  if (result == NULL)
    return FALSE;
  *array = result;
  return TRUE;
}

gboolean zelk_io_array_write_to_stream(FILE *stream, const gchar *identifier, ZelkArray *array, gpointer,
                                       GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(stream && identifier && array, error, FALSE);
  gsize id_len = strlen(identifier);
  guint64 product = 1;
  // The same bounded product as in set_dims. It must equal elements, so an array whose dims no
  // longer cover its elements is refused.
  for (guint i = 0; i < array->dim_no && product <= G_MAXUINT; i++)
    product *= array->dims[i];
  if (id_len > kMaxIdentifier || !integer_size(array->ele_size) || array->dim_no > kMaxDims || array->elements == 0 ||
      product != array->elements) {
    g_set_error(error, ZELK_IO_ERROR, ZELK_IO_ERROR_FORMAT,
                "Cannot store an array of %u elements of %u bytes in %u dimensions as '%s'", array->elements,
                array->ele_size, array->dim_no, identifier);
    return FALSE;
  }
  // The header holds the magic (8 bytes), the identifier length (4), the identifier, the element
  // size and dim count (8), 4 bytes per dim, and the data size (8). Example: identifier "map" with
  // 2 dims gives 8 + 4 + 3 + 8 + 8 + 8 = 39 bytes.
  gsize head_size = sizeof kMagic + 4 + id_len + 8 + 4 * array->dim_no + 8;
  auto *head = static_cast<guint8 *>(g_malloc(head_size));
  guint8 *p = head;
  memcpy(p, kMagic, sizeof kMagic);
  p += sizeof kMagic;
  put_u32(p, static_cast<guint32>(id_len));
  memcpy(p + 4, identifier, id_len);
  p += 4 + id_len;
  put_u32(p, array->ele_size);
  put_u32(p + 4, array->dim_no);
  p += 8;
  for (guint i = 0; i < array->dim_no; i++, p += 4)
    put_u32(p, array->dims[i]);
  // product is at most G_MAXUINT, so the data size fits in 64 bits and is written as two
  // little-endian u32 halves.
  guint64 data_size = product * array->ele_size;
  put_u32(p, static_cast<guint32>(data_size));
  put_u32(p + 4, static_cast<guint32>(data_size >> 32));
  bool ok = fwrite(head, 1, head_size, stream) == head_size;
  g_free(head);

  // A packed little-endian array already has the file's byte layout, so its data goes out from the
  // offset in one write.
  if (ok && !zelk_array_is_sparse(array) && array->endianness == ZELK_ARRAY_LE) {
    const guint8 *data = static_cast<const guint8 *>(zelk_array_get_data(array));
    ok = data && fwrite(data + array->offset, 1, data_size, stream) == data_size;
  } else if (ok) {
    // Padded or big-endian: element by element through a buffer, the array untouched.
    guint8 buf[65536];
    gsize used = 0;
    // 65536 is a multiple of 1, 2, 4 and 8, so the buffer fills exactly to its size and is flushed
    // there or at the last element, with no element split and no overrun.
    for (guint k = 0; ok && k < array->elements; k++) {
      guint64 v;
      ok = zelk_array_get_uint(array, k, &v);
      // Bytes go out lowest first whatever the array's byte order, as the format requires.
      for (guint b = 0; b < array->ele_size; b++)
        buf[used++] = static_cast<guint8>(v >> (8 * b));
      if (ok && (used == sizeof buf || k + 1 == array->elements)) {
        ok = fwrite(buf, 1, used, stream) == used;
        used = 0;
      }
    }
  }
  // fflush makes buffered write errors show here; the stream itself stays open for the caller.
  if (!ok || fflush(stream) != 0) {
    g_set_error(error, ZELK_IO_ERROR, ZELK_IO_ERROR_FILE, "Cannot write array '%s': %s", identifier, g_strerror(errno));
    return FALSE;
  }
  return TRUE;
}

gboolean zelk_io_array_write_to_file(const gchar *path, const gchar *identifier, ZelkArray *array, gpointer,
                                     GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(path && identifier && array, error, FALSE);
  FILE *file = fopen(path, "wb");
  if (file == NULL)
    return file_error(error, "create", path, errno);
  gboolean ok = zelk_io_array_write_to_stream(file, identifier, array, NULL, error);
  // fclose can fail while writing the last buffered bytes. That error is set only when the stream
  // write succeeded, so an earlier error is kept.
  if (fclose(file) != 0 && ok)
    ok = file_error(error, "write", path, errno);
  // Any failure removes the file, so no partial array file is left behind.
  if (!ok)
    g_remove(path);
  return ok;
}

struct _ZelkIoPam {
  ZelkArray *array;
};

ZelkIoPam *zelk_io_pam_new_from_array(ZelkArray *array, ZelkIoPamType type) noexcept
{
  g_return_val_if_fail(array && type == ZELK_IO_PAM_RGB, NULL);
  if (array->ele_size != 1 || array->dim_no != 3 || array->dims[2] != 3 || array->elements == 0)
    return NULL;
  auto *pam = g_new0(ZelkIoPam, 1);
  // The image takes over the caller's reference without adding one; zelk_io_pam_unref drops it.
  pam->array = array;
  return pam;
}

gboolean zelk_io_pam_write_to_file(ZelkIoPam *pam, const gchar *path, gpointer, GError **error) noexcept
{
  zelk_return_val_if_fail_with_error(pam && path, error, FALSE);
  guint height = pam->array->dims[0], width = pam->array->dims[1];
  FILE *file = fopen(path, "wb");
  if (file == NULL)
    return file_error(error, "create", path, errno);
  bool ok = fprintf(file, "P7\nWIDTH %u\nHEIGHT %u\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n", width, height) > 0;
  // One row at a time: the array may pad its rows.
  auto *row = static_cast<guint8 *>(g_malloc(static_cast<gsize>(width) * 3));
  for (guint y = 0; ok && y < height; y++) {
    for (guint x = 0; ok && x < width; x++) {
      const void *pixel = zelk_array_get_3d_element_pointer(pam->array, x, y, 0);
      ok = pixel != NULL;
      if (ok)
        memcpy(row + x * 3, pixel, 3);
    }
    // The row is width items of 3 bytes each; a short count fails the write.
    ok = ok && fwrite(row, 3, width, file) == width;
  }
  g_free(row);
  // The file is closed on every path, so it is closed before a failed write removes it.
  if (fclose(file) != 0)
    ok = false;
  if (!ok) {
    // errno is saved before g_remove, which could change it.
    int err = errno;
    g_remove(path);
    return file_error(error, "write", path, err);
  }
  return TRUE;
}

void zelk_io_pam_unref(ZelkIoPam *pam) noexcept
{
  if (pam == NULL)
    return;
  zelk_array_unref(pam->array);
  g_free(pam);
}
