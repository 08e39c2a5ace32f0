/* Array files and PAM images.
 *
 * Array file layout, every number little-endian:
 *   8 bytes   magic "ZELKARR\x01"
 *   u32       identifier length n (at most 4096), then n bytes of identifier (no NUL)
 *   u32       element size (1, 2, 4 or 8)
 *   u32       number of dimensions d (1 to 8), then d x u32 dimension sizes, outermost first,
 *             each at least 1
 *   u64       data size: the product of the dimensions times the element size
 *   data      the elements packed in flat-index order, little-endian, and nothing after them
 * The reader checks every field against the file's size before it allocates. A file that
 * does not start with the magic gives ZELK_IO_ERROR_IDENTIFIER; a field out of range, a
 * wrong element size, a size that does not add up or a short file give ZELK_IO_ERROR_FORMAT;
 * a failed open, read or write gives ZELK_IO_ERROR_FILE. */
#ifndef ZELK_IO_H
#define ZELK_IO_H

#include <stdio.h>
#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-array.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

#define ZELK_IO_ERROR (zelk_io_error_quark ())

typedef enum {
  ZELK_IO_ERROR_IDENTIFIER = 0, /* not an array file, or not the identifier wanted */
  ZELK_IO_ERROR_FORMAT = 1,
  ZELK_IO_ERROR_FILE = 2
} ZelkIoError;

/* The tuple type of a PAM image; RGB is the only one written. */
typedef enum { ZELK_IO_PAM_RGB = 2 } ZelkIoPamType;

typedef struct _ZelkIoPam ZelkIoPam;

GQuark zelk_io_error_quark (void) ZELK_NOEXCEPT;

/* ele_size: the element size the file must have, or 0 for any. reserved: NULL.
 * On success *identifier (g_free) and *array (zelk_array_unref) are new and the caller's. */
gboolean zelk_io_array_read_from_file (const gchar *path, gchar **identifier, guint ele_size,
                                       ZelkArray **array, gpointer reserved,
                                       GError **error) ZELK_NOEXCEPT;
/* Writes the elements packed and little-endian whatever the array's layout or byte order;
 * the array is not changed. An array whose dims do not cover its elements (after
 * zelk_array_remove_index) is refused. A failed write removes the file. reserved: NULL. */
gboolean zelk_io_array_write_to_file (const gchar *path, const gchar *identifier, ZelkArray *array,
                                      gpointer reserved, GError **error) ZELK_NOEXCEPT;
/* The same on an open stream, which is left open at the end of the record. */
gboolean zelk_io_array_write_to_stream (FILE *stream, const gchar *identifier, ZelkArray *array,
                                        gpointer reserved, GError **error) ZELK_NOEXCEPT;

/* A PAM image over a one-byte array of dims (height, width, 3). On success the image takes
 * over the caller's reference on the array; on failure (NULL) it stays the caller's. */
ZelkIoPam *zelk_io_pam_new_from_array (ZelkArray *array, ZelkIoPamType type) ZELK_NOEXCEPT;
/* Writes a P7 file with DEPTH 3, MAXVAL 255 and TUPLTYPE RGB. reserved: NULL. */
gboolean zelk_io_pam_write_to_file (ZelkIoPam *pam, const gchar *path, gpointer reserved,
                                    GError **error) ZELK_NOEXCEPT;
/* Releases the image and its array; NULL is ignored. */
void zelk_io_pam_unref (ZelkIoPam *pam) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_IO_H */
