/* Two- and three-dimensional views of ZelkArray, element values and histograms. */
#ifndef ZELK_ARRAY_OPS_H
#define ZELK_ARRAY_OPS_H

#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-array.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

/* Over all elements, read as unsigned integers (or signed with ZELK_ARRAY_HIST_SIGNED).
 * Unsigned 8-byte values order as unsigned; one above G_MAXINT64 is stored in min or max as
 * its two's complement (read it back as guint64). */
typedef struct {
  guint64 count;
  gint64 min;
  gint64 max;
  gdouble average;
  gdouble stddev; /* of the population: divided by count */
} ZelkArrayHist;

#define ZELK_ARRAY_HIST_SIGNED (1u << 0)

/* Dims (height, width) or (height, width, depth). The storage grows when the element count
 * changes; a resize-locked or padded array of another count is refused. */
gboolean zelk_array_set_2d_dims (ZelkArray *array, guint width, guint height) ZELK_NOEXCEPT;
gboolean zelk_array_set_3d_dims (ZelkArray *array, guint width, guint height,
                                 guint depth) ZELK_NOEXCEPT;
/* The element at column x of row y (of a 3-D array: its first plane entry); NULL when the
 * array is not 2-D or 3-D or the position lies outside it. */
gpointer zelk_array_get_2d_element_pointer (ZelkArray *array, guint x, guint y) ZELK_NOEXCEPT;
/* Element z of the pixel (x, y) of a 3-D array; NULL outside it. */
gpointer zelk_array_get_3d_element_pointer (ZelkArray *array, guint x, guint y,
                                            guint z) ZELK_NOEXCEPT;
/* A new zeroed array of dims (height, width, depth) in the given byte order. */
gboolean zelk_array_new_image (guint ele_size, guint width, guint height, guint depth,
                               ZelkArrayEndianness endianness, ZelkArray **array) ZELK_NOEXCEPT;

/* Elements of 1, 2, 4 or 8 bytes; FALSE for an empty array or another size. */
gboolean zelk_array_calc_flattened_histogram (ZelkArray *array, ZelkArrayHist **hist,
                                              guint flags) ZELK_NOEXCEPT;
void zelk_array_free_hist (ZelkArrayHist *hist) ZELK_NOEXCEPT;

/* Element values by flat index, in the array's byte order; elements of 1, 2, 4 or 8 bytes.
 * A value that does not fit the element is refused and nothing is stored. */
gboolean zelk_array_get_uint (ZelkArray *array, guint index, guint64 *value) ZELK_NOEXCEPT;
gboolean zelk_array_set_uint (ZelkArray *array, guint index, guint64 value) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_ARRAY_OPS_H */
