/* Reference-counted n-dimensional arrays of fixed-size elements. */
#ifndef ZELK_ARRAY_H
#define ZELK_ARRAY_H

#include <glib-object.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-memory.h>
#include <zelk/zelk-iterator.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

typedef enum { ZELK_ARRAY_LE = 0, ZELK_ARRAY_BE = 1 } ZelkArrayEndianness;

/* Bits of the flags field. */
#define ZELK_ARRAY_FLAG_RESIZE_LOCKED (1u << 0)
#define ZELK_ARRAY_FLAG_SPARSE (1u << 1)

/* Called with the address of an element that is removed or destroyed. */
typedef void (*ZelkArrayClearFunc) (gpointer element);

typedef struct _ZelkArray ZelkArray;

/* strides[i] is the byte size of one block of dimension i, padding included. */
struct _ZelkArray {
  /* The _take constructors hand mem over to the array, so a caller that allocated it releases only
     the array. */
  ZelkMemory *mem;
  guint elements;
  guint ele_size;
  guint offset;
  guint flags;
  guint dim_no;
  guint *dims;
  guint *strides;
  gint ref_count;
  ZelkArrayClearFunc clear_func;
  /* Byte order of the stored elements; zelk_array_swap_endianness rewrites the data in place to
     the order it is given. */
  ZelkArrayEndianness endianness;
};

/* Filled by zelk_array_get_info and released with zelk_array_free_info. */
typedef struct {
  guint dim_no;
  guint *dims;
  guint *strides;
} ZelkArrayInfo;

#define ZELK_TYPE_ARRAY (zelk_array_get_type ())
GType zelk_array_get_type (void) ZELK_NOEXCEPT;

ZelkArray *zelk_array_new_endian (guint ele_size, ZelkArrayEndianness endianness) ZELK_NOEXCEPT;
/* Starts with no elements; zelk_array_resize then sets the count, after which zelk_array_get_data
   gives ele_size times elements bytes to fill, as 16 Mi elements of 4 bytes give 64 MiB. */
ZelkArray *zelk_array_new (guint ele_size) ZELK_NOEXCEPT;
ZelkArray *zelk_array_new_take_endian (ZelkMemory *mem, guint ele_size, guint elements,
                                       ZelkArrayEndianness endianness) ZELK_NOEXCEPT;
ZelkArray *zelk_array_new_take (ZelkMemory *mem, guint ele_size, guint elements) ZELK_NOEXCEPT;
/* dim_no gives the number of entries in both dims and strides. */
ZelkArray *zelk_array_new_take_full (ZelkMemory *mem, guint ele_size, guint dim_no, guint *dims,
                                     guint *strides, guint offset,
                                     ZelkArrayEndianness endianness) ZELK_NOEXCEPT;
ZelkArray *zelk_array_new_from_array (ZelkArray *orig) ZELK_NOEXCEPT;
ZelkArray *zelk_array_copy (ZelkArray *orig) ZELK_NOEXCEPT;
ZelkArray *zelk_array_ref (ZelkArray *arr) ZELK_NOEXCEPT;
void zelk_array_unref (ZelkArray *arr) ZELK_NOEXCEPT;
void zelk_array_set_clear_func (ZelkArray *arr, ZelkArrayClearFunc func) ZELK_NOEXCEPT;

gboolean zelk_array_set_dims_from_array (ZelkArray *arr, guint dim_no, guint *dims) ZELK_NOEXCEPT;
gboolean zelk_array_flatten (ZelkArray *arr) ZELK_NOEXCEPT;
gboolean zelk_array_set_dims_and_strides (ZelkArray *arr, guint dim_no, guint *dims,
                                          guint *strides) ZELK_NOEXCEPT;
gboolean zelk_array_resize (ZelkArray *arr, guint elements) ZELK_NOEXCEPT;
gboolean zelk_array_resize_and_set_dims (ZelkArray *arr, guint dim_no, guint *dims) ZELK_NOEXCEPT;
void zelk_array_set_resize_lock (ZelkArray *arr, gboolean lock) ZELK_NOEXCEPT;
gboolean zelk_array_is_sparse (ZelkArray *arr) ZELK_NOEXCEPT;

gboolean zelk_array_append_vals (ZelkArray *arr, gconstpointer values, guint n) ZELK_NOEXCEPT;
gboolean zelk_array_remove_index (ZelkArray *arr, guint index) ZELK_NOEXCEPT;
gpointer zelk_array_get_element_pointer (ZelkArray *arr, guint index) ZELK_NOEXCEPT;
gpointer zelk_array_get_nd_element_pointer (ZelkArray *arr, guint pos_no, guint *pos) ZELK_NOEXCEPT;
gpointer zelk_array_get_data (ZelkArray *arr) ZELK_NOEXCEPT;

guint zelk_array_get_elements (ZelkArray *arr) ZELK_NOEXCEPT;
guint zelk_array_get_element_size (ZelkArray *arr) ZELK_NOEXCEPT;
guint zelk_array_get_nr_dims (ZelkArray *arr) ZELK_NOEXCEPT;
guint zelk_array_get_nth_dim_size (ZelkArray *arr, guint n) ZELK_NOEXCEPT;
gboolean zelk_array_get_stride (ZelkArray *arr, guint pos, guint *stride) ZELK_NOEXCEPT;
guint zelk_array_get_offset (ZelkArray *arr) ZELK_NOEXCEPT;
guint zelk_array_get_size (ZelkArray *arr) ZELK_NOEXCEPT;
guint zelk_array_get_max_size (ZelkArray *arr) ZELK_NOEXCEPT;
ZelkArrayEndianness zelk_array_get_endianness (ZelkArray *arr) ZELK_NOEXCEPT;
gboolean zelk_array_endianness_matches_host (ZelkArray *arr) ZELK_NOEXCEPT;
gboolean zelk_array_get_info (ZelkArray *arr, ZelkArrayInfo **info) ZELK_NOEXCEPT;
void zelk_array_free_info (ZelkArrayInfo *info) ZELK_NOEXCEPT;

/* Works in place, so calls with alternating orders convert the same buffer back and forth. */
gboolean zelk_array_swap_endianness (ZelkArray *arr, ZelkArrayEndianness endianness) ZELK_NOEXCEPT;

gchar *zelk_array_serialize (ZelkArray *arr) ZELK_NOEXCEPT;

ZelkIterator *zelk_array_element_iterator_new (ZelkArray *arr) ZELK_NOEXCEPT;
ZelkIterator *zelk_array_chunk_memory_iterator_new (ZelkArray *arr) ZELK_NOEXCEPT;
/* Returns a new array with the elements packed, which the caller unrefs; the sparse source stays
   usable and is unreffed separately. */
ZelkArray *zelk_array_sparse_to_contiguous (ZelkArray *arr) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_ARRAY_H */
