/* Arrays: layouts, growth, size limits, byte order, text and iteration. */
#include <string.h>

#include <zelk/zelk-array.h>
#include <zelk/zelk-value.h>

#include "ztest.h"

/* 3 x 4 elements of 4 bytes, rows of 16 data bytes and 4 padding bytes. */
typedef struct {
  /* Owns the memory given to it in padded_new. Tests release only this array, never the memory. */
  ZelkArray *arr;
  /* Mapped start of the memory, so tests can compare element addresses and padding bytes against
     raw byte offsets. */
  guint8 *data;
} Padded;

/* Stores element (r, c) as r*10+c at byte r*row_stride + c*4, and fills every other byte with 0xEE
   so tests can see the padding stay untouched. strides[0] is the whole block, for example 60 for
   three 20-byte rows. */
static Padded
padded_new (guint row_stride, guint total)
{
  ZelkMemory *mem = zelk_allocator_alloc (NULL, total);
  gpointer data = NULL;
  zelk_memory_map_data (mem, &data);
  memset (data, 0xEE, total);
  for (guint r = 0; r < 3; r++)
    for (guint c = 0; c < 4; c++) {
      guint32 v = r * 10 + c;
      memcpy ((guint8 *) data + r * row_stride + c * 4, &v, 4);
    }
  guint dims[] = { 3, 4 };
  guint strides[] = { total, row_stride };
  ZelkArray *arr = zelk_array_new_take_full (mem, 4, 2, dims, strides, 0, ZELK_ARRAY_LE);
  return (Padded) { arr, data };
}

/* Copying through memcpy reads a 4-byte value from any byte offset without assuming it is aligned. */
static guint32
u32_at (gconstpointer p)
{
  guint32 v;
  memcpy (&v, p, 4);
  return v;
}

/* Size and max size both count the padding: 3 rows of 20 bytes give 60, not 48. */
static void
padded_fixture_addressing (void)
{
  Padded f = padded_new (20, 60);
  ZT_CHECK (f.arr != NULL);
  ZT_CHECK (zelk_array_is_sparse (f.arr));
  ZT_CHECK (f.arr->flags & ZELK_ARRAY_FLAG_RESIZE_LOCKED);
  ZT_EQ_INT (zelk_array_get_elements (f.arr), 12);
  ZT_EQ_INT (zelk_array_get_size (f.arr), 60);
  ZT_EQ_INT (zelk_array_get_max_size (f.arr), 60);

  /* Element 5 is row 1, column 1: byte 24. */
  ZT_EQ_PTR (zelk_array_get_element_pointer (f.arr, 5), f.data + 24);
  /* Element 11 is row 2, column 3, so it holds 2*10+3 = 23. */
  ZT_EQ_INT (u32_at (zelk_array_get_element_pointer (f.arr, 11)), 23);
  guint pos[] = { 2, 3 };
  /* Position (2, 3) lies at 2*20 + 3*4 = 52. */
  ZT_EQ_PTR (zelk_array_get_nd_element_pointer (f.arr, 2, pos), f.data + 52);

  /* Column 4, a one-dimensional position on a two-dimensional array, and index 12 are each out of
     range. Each returns NULL, and the three criticals must appear in this order. */
  guint bad_pos[] = { 0, 4 };
  ZT_EQ_PTR (zelk_array_get_nd_element_pointer (f.arr, 2, bad_pos), NULL);
  ZT_EQ_PTR (zelk_array_get_nd_element_pointer (f.arr, 1, pos), NULL);
  ZT_EQ_PTR (zelk_array_get_element_pointer (f.arr, 12), NULL);
  ZT_GLIB_LOG_IS (
      "CRITICAL zelk_array_get_nd_element_pointer: assertion 'posarray[i] < parr->dims[i]' failed\n"
      "CRITICAL zelk_array_get_nd_element_pointer: assertion '(pos_arr_no && pos_arr_no == "
      "parr->dim_no)' failed\n"
      "CRITICAL zelk_array_get_element_pointer: assertion 'idx < parr->elements' failed\n");
  zelk_array_unref (f.arr);
}

/* Padding breaks the rows apart, so the chunk iterator hands out one 16-byte chunk per row, at 0,
   20 and 40. */
static void
padded_fixture_chunks (void)
{
  Padded f = padded_new (20, 60);
  zt_debug_begin ();
  ZelkIterator *itor = zelk_array_chunk_memory_iterator_new (f.arr);
  gchar *text = zt_debug_end ();
  ZT_EQ_STR (text, "DEBUG zelk_array_chunk_memory_iterator_new: Mem chunk iterator initialized "
                   "as: contigeous size:16, is_contigeous: False\n");
  g_free (text);

  GValue chunk = G_VALUE_INIT;
  const gsize offsets[] = { 0, 20, 40 };
  for (gsize i = 0; i < G_N_ELEMENTS (offsets); i++) {
    ZT_EQ_INT (zelk_iterator_next (itor, &chunk), ZELK_ITERATOR_ITEM);
    ZT_EQ_UINT (zelk_value_get_mem_chunk_size (&chunk), 16);
    ZT_EQ_PTR (zelk_value_get_mem_chunk_ptr (&chunk), f.data + offsets[i]);
  }
  ZT_EQ_INT (zelk_iterator_next (itor, &chunk), ZELK_ITERATOR_END);
  /* Once exhausted, the iterator keeps returning END. */
  ZT_EQ_INT (zelk_iterator_next (itor, &chunk), ZELK_ITERATOR_END);
  g_value_unset (&chunk);
  zelk_iterator_free (itor);

  /* The packed copy drops the padding: 3*4 elements of 4 bytes make 48 bytes. Index i holds row
     i/4, column i%4; for example i = 6 holds 12. */
  ZelkArray *packed = zelk_array_sparse_to_contiguous (f.arr);
  ZT_CHECK (!zelk_array_is_sparse (packed));
  ZT_EQ_INT (zelk_array_get_nr_dims (packed), 2);
  ZT_EQ_INT (zelk_array_get_nth_dim_size (packed, 0), 3);
  ZT_EQ_INT (zelk_array_get_nth_dim_size (packed, 1), 4);
  ZT_EQ_INT (zelk_array_get_size (packed), 48);
  for (guint i = 0; i < 12; i++)
    ZT_EQ_INT (u32_at ((guint8 *) zelk_array_get_data (packed) + 4 * i), (i / 4) * 10 + i % 4);
  zelk_array_unref (packed);
  zelk_array_unref (f.arr);
}

/* With a row stride of 16 the rows touch, and only 4 bytes follow the 48 data bytes. strides[0] of
   52 still marks the array sparse, but the iterator yields a single 48-byte chunk. */
static void
end_padding_is_contiguous (void)
{
  Padded f = padded_new (16, 52);
  ZT_CHECK (zelk_array_is_sparse (f.arr));
  zt_debug_begin ();
  ZelkIterator *itor = zelk_array_chunk_memory_iterator_new (f.arr);
  gchar *text = zt_debug_end ();
  ZT_CONTAINS (text, "contigeous size:48, is_contigeous: True");
  g_free (text);
  GValue chunk = G_VALUE_INIT;
  ZT_EQ_INT (zelk_iterator_next (itor, &chunk), ZELK_ITERATOR_ITEM);
  ZT_EQ_UINT (zelk_value_get_mem_chunk_size (&chunk), 48);
  ZT_EQ_PTR (zelk_value_get_mem_chunk_ptr (&chunk), f.data);
  ZT_EQ_INT (zelk_iterator_next (itor, &chunk), ZELK_ITERATOR_END);
  g_value_unset (&chunk);
  zelk_iterator_free (itor);
  zelk_array_unref (f.arr);
}

/* Each reshaping or growing call on a locked sparse array is refused and logs its own line, some
   as warnings and some as errors. The element count stays 12 throughout. */
static void
sparse_refusals (void)
{
  Padded f = padded_new (20, 60);
  guint dims[] = { 12 };
  guint32 v = 1;
  zt_debug_begin ();
  ZT_CHECK (!zelk_array_set_dims_from_array (f.arr, 1, dims));
  ZT_CHECK (!zelk_array_flatten (f.arr));
  ZT_CHECK (!zelk_array_append_vals (f.arr, &v, 1));
  ZT_CHECK (!zelk_array_remove_index (f.arr, 0));
  /* resize and set_dims_and_strides are stopped by the resize lock, so their message names the
     lock rather than the sparseness. */
  ZT_CHECK (!zelk_array_resize (f.arr, 20));
  ZT_CHECK (!zelk_array_set_dims_and_strides (f.arr, 1, dims, dims));
  gchar *text = zt_debug_end ();
  ZT_EQ_STR (text, "WARNING zelk_array_set_dims_from_array: Cannot set dims of sparce matrix\n"
                   "WARNING zelk_array_flatten: Cannot flatten sparce matrix\n"
                   "ERROR zelk_array_append_vals: Cannot append values to sparce array\n"
                   "ERROR zelk_array_remove_index: Cannot remove individual values from sparce array\n"
                   "WARNING zelk_array_resize: Array resize is locked\n"
                   "WARNING zelk_array_set_dims_and_strides: Array resize is locked\n");
  g_free (text);
  ZT_EQ_INT (zelk_array_get_elements (f.arr), 12);

  /* Unlocked, the same array takes a packed layout again. */
  zelk_array_set_resize_lock (f.arr, FALSE);
  /* With the lock off, resizing to the same 12 elements rebuilds the array packed. Locked again, a
     shrink to 4 is refused. */
  ZT_CHECK (zelk_array_resize (f.arr, 12));
  ZT_CHECK (!zelk_array_is_sparse (f.arr));
  zelk_array_set_resize_lock (f.arr, TRUE);
  ZT_CHECK (!zelk_array_resize (f.arr, 4));
  ZT_EQ_INT (zelk_array_get_elements (f.arr), 12);
  zelk_array_unref (f.arr);
}

/* Both calls that take an explicit layout check it, and the lines name the call. */
static void
layout_errors (void)
{
  /* Each row is one bad layout with 4-byte elements. For dims {3, 4}, stride 1 must be at least
     4*4 = 16, and stride 0 at least 3*16 = 48. */
  static const struct {
    guint dims[2];
    guint strides[2];
    const char *message;
  } rows[] = {
    { { 0, 4 }, { 0, 0 }, "Dimension 0 is zero. Dimensions need to be positive values" },
    { { 3, 4 }, { 0, 8 }, "Stride 1 has size 8 but minimum stride width is 16" },
    { { 3, 4 }, { 40, 16 }, "Stride 0 has size 40 but minimum stride width is 48" },
  };
  static const char *const calls[] = { "zelk_array_set_dims_and_strides", "zelk_array_new_take_full" };
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
    for (gsize c = 0; c < G_N_ELEMENTS (calls); c++) {
      guint dims[2], strides[2];
      /* Each call gets fresh copies, because set_dims_and_strides may write computed strides back
         into the caller's array. */
      memcpy (dims, rows[i].dims, sizeof dims);
      memcpy (strides, rows[i].strides, sizeof strides);
      zt_debug_begin ();
      if (c == 0) {
        ZelkArray *arr = zelk_array_new (4);
        ZT_CHECK (!zelk_array_set_dims_and_strides (arr, 2, dims, strides));
        /* A refused layout leaves the new array without memory. */
        ZT_EQ_PTR (arr->mem, NULL);
        zelk_array_unref (arr);
      } else {
        ZelkMemory *mem = zelk_allocator_alloc (zelk_allocator_get_default (), 64);
        ZT_CHECK (zelk_array_new_take_full (mem, 4, 2, dims, strides, 0, ZELK_ARRAY_LE) == NULL);
        /* zelk_array_new_take_full returns NULL on a bad layout, and the memory is still the
           test's to free. */
        zelk_memory_free (mem);
      }
      gchar *text = zt_debug_end ();
      gchar *expected = g_strdup_printf ("ERROR %s: %s\n", calls[c], rows[i].message);
      ZT_EQ_STR (text, expected);
      g_free (expected);
      g_free (text);
    }
  }

  /* Zero strides are filled in the caller's array. */
  ZelkArray *arr = zelk_array_new (2);
  /* With 2-byte elements, the zero strides become 5*2 = 10 for the last dimension and 2*40 = 80
     for the first. The given 40 exceeds 3*10 = 30, so the array is sparse, and 2*3*5 = 30
     elements. */
  guint dims[] = { 2, 3, 5 };
  guint strides[] = { 0, 40, 0 };
  ZT_CHECK (zelk_array_set_dims_and_strides (arr, 3, dims, strides));
  ZT_EQ_INT (strides[0], 80);
  ZT_EQ_INT (strides[2], 10);
  ZT_EQ_INT (zelk_array_get_elements (arr), 30);
  ZT_CHECK (zelk_array_is_sparse (arr));
  ZT_CHECK (zelk_memory_get_size (arr->mem) >= 80);
  zelk_array_unref (arr);
}

static void
growth_table (void)
{
  /* Each row gives the element size, one or two append counts, and the memory block size expected
     afterwards. The rows expect a power of two of at least 16 bytes that holds the data: 40 bytes
     give 64, 17 give 32, no elements give 16, and 40 then 80 give 128. */
  static const struct {
    guint ele_size, first, second;
    gsize block;
  } rows[] = {
    { 4, 10, 0, 64 }, { 2, 1, 0, 16 },    { 1, 16, 0, 16 }, { 1, 17, 0, 32 },
    { 4, 0, 0, 16 },  { 4, 10, 10, 128 }, { 8, 3, 1, 32 },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
    ZelkArray *arr = zelk_array_new (rows[i].ele_size);
    guint8 values[256];
    for (gsize b = 0; b < sizeof values; b++)
      values[b] = (guint8) b;
    ZT_CHECK (zelk_array_append_vals (arr, values, rows[i].first));
    if (rows[i].second)
      ZT_CHECK (zelk_array_append_vals (arr, values + rows[i].first * rows[i].ele_size, rows[i].second));
    ZT_EQ_UINT (zelk_memory_get_size (arr->mem), rows[i].block);
    guint n = rows[i].first + rows[i].second;
    ZT_EQ_INT (zelk_array_get_elements (arr), n);
    ZT_EQ_INT (zelk_array_get_nr_dims (arr), 1);
    ZT_EQ_INT (zelk_array_get_size (arr), n * rows[i].ele_size);
    ZT_EQ_MEM (zelk_array_get_data (arr), values, n * rows[i].ele_size);
    zelk_array_unref (arr);
  }
}

static void
malloc_growth_keeps_contents (void)
{
  /* The allocator comes back with a reference, released at the end. */
  ZelkAllocator *allocator = NULL;
  ZT_CHECK (zelk_allocator_get ("ZelkMallocAllocator", &allocator));
  ZelkArray *arr = zelk_array_new_take (zelk_allocator_alloc (allocator, 8), 4, 2);
  ZelkMemory *handle = arr->mem;
  guint32 v[40];
  for (guint i = 0; i < 40; i++)
    v[i] = i * 3;
  memcpy (zelk_array_get_data (arr), v, 8);
  /* Two elements already in the 8-byte memory plus 38 more make 160 bytes, which the test expects
     to grow to 256. */
  ZT_CHECK (zelk_array_append_vals (arr, v + 2, 38));
  /* Growth keeps the same memory object and the bytes already there. */
  ZT_EQ_PTR (arr->mem, handle);
  ZT_EQ_UINT (zelk_memory_get_size (arr->mem), 256);
  ZT_EQ_MEM (zelk_array_get_data (arr), v, sizeof v);
  zelk_array_unref (arr);
  g_object_unref (allocator);
}

/* Every size here overflows 32 bits. Each call is refused and leaves the array as it was. */
static void
wrapping_sizes_refused (void)
{
  /* 2^32 bytes would wrap to 0 in 32 bits. */
  ZelkArray *arr = zelk_array_new (8);
  zt_debug_begin ();
  /* 0x20000000 elements of 8 bytes make 2^32 bytes. */
  ZT_CHECK (!zelk_array_resize (arr, 0x20000000u));
  ZT_EQ_PTR (arr->mem, NULL);
  /* A 0x40000000-byte element size makes 4 elements 2^32 bytes. */
  ZelkArray *huge = zelk_array_new (0x40000000u);
  guint8 dummy[4] = { 0 };
  ZT_CHECK (!zelk_array_append_vals (huge, dummy, 4));
  /* 65536 * 65536 elements of 8 bytes make 2^35 = 34359738368 bytes. */
  guint dims[] = { 0x10000u, 0x10000u };
  guint strides[] = { 0, 0 };
  ZT_CHECK (!zelk_array_set_dims_and_strides (arr, 2, dims, strides));
  ZT_CHECK (!zelk_array_resize_and_set_dims (arr, 2, dims));
  /* No elements, yet the inner blocks of these dims would not fit the strides. */
  guint empty_dims[] = { 0, 0x10000u, 0x10000u };
  /* The stride of dimension 0 would be 65536 * 65536 * 8 bytes. That is the 2^35 in the logged
     message, even though the leading zero makes no elements. */
  ZT_CHECK (!zelk_array_set_dims_from_array (arr, 3, empty_dims));
  gchar *text = zt_debug_end ();
  ZT_CONTAINS (text, "ERROR _zelk_array_resize_to_fit: Array of 4294967296 bytes exceeds the "
                     "4294967295 bytes an array can hold\n");
  ZT_CONTAINS (text,
               "ERROR zelk_array_set_dims_and_strides: Array of 34359738368 bytes"); /* 8-byte elements */
  ZT_CONTAINS (text, "ERROR zelk_array_resize_and_set_dims: Array of 4294967296 bytes");
  ZT_CONTAINS (text, "ERROR zelk_array_set_dims_from_array: Array of 34359738368 bytes");
  g_free (text);
  /* Only resize and append_vals report through GLib criticals; the other refusals appear only in
     the debug log. */
  ZT_GLIB_LOG_IS (
      "CRITICAL zelk_array_resize: assertion '_zelk_array_resize_to_fit(parr, elements)' failed\n"
      "CRITICAL zelk_array_append_vals: assertion '_zelk_array_resize_to_fit(parr, parr->elements "
      "+ len)' failed\n");
  ZT_EQ_PTR (arr->mem, NULL);
  ZT_EQ_INT (zelk_array_get_elements (huge), 0);

  /* Taking memory: the element bytes and offset plus size must fit as well. */
  ZelkMemory *mem = zelk_allocator_alloc (NULL, 64);
  /* 0x10000 * 0x10000 element bytes exceed G_MAXUINT, and 4 * 17 = 68 bytes exceed the 64
     allocated. The last call's offset plus its first stride exceed them as well. */
  ZT_EQ_PTR (zelk_array_new_take (mem, 0x10000u, 0x10000u), NULL);
  ZT_EQ_PTR (zelk_array_new_take (mem, 4, 17), NULL);
  guint big_dims[] = { 1 };
  guint big_strides[] = { 0xFFFFFFF0u };
  ZT_EQ_PTR (zelk_array_new_take_full (mem, 1, 1, big_dims, big_strides, 0x100, ZELK_ARRAY_LE), NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_array_new_take_endian: assertion 'ele_size * elements <= "
                  "G_MAXUINT' failed\n"
                  "CRITICAL zelk_array_new_take_endian: assertion 'zelk_memory_get_size(mem) >= "
                  "ele_size * elements' failed\n"
                  "CRITICAL zelk_array_new_take_full: assertion 'zelk_memory_get_size(mem) >= "
                  "offset + strides[0]' failed\n");
  /* None of the refused calls took the memory, so the test frees it. */
  zelk_memory_free (mem);
  zelk_array_unref (huge);
  zelk_array_unref (arr);
}

static void
byte_swap_table (void)
{
  /* The same 8 bytes are cut into 8/ele_size elements, and converting to big-endian reverses the
     bytes inside each element. One-byte elements stay as they are, but are still marked
     big-endian. */
  static const struct {
    guint ele_size;
    guint8 in[8], out[8];
    ZelkArrayEndianness after;
  } rows[] = {
    { 1, { 1, 2, 3, 4, 5, 6, 7, 8 }, { 1, 2, 3, 4, 5, 6, 7, 8 }, ZELK_ARRAY_BE },
    { 2, { 1, 2, 3, 4, 5, 6, 7, 8 }, { 2, 1, 4, 3, 6, 5, 8, 7 }, ZELK_ARRAY_BE },
    { 4, { 1, 2, 3, 4, 5, 6, 7, 8 }, { 4, 3, 2, 1, 8, 7, 6, 5 }, ZELK_ARRAY_BE },
    { 8, { 1, 2, 3, 4, 5, 6, 7, 8 }, { 8, 7, 6, 5, 4, 3, 2, 1 }, ZELK_ARRAY_BE },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
    ZelkArray *arr = zelk_array_new (rows[i].ele_size);
    zelk_array_append_vals (arr, rows[i].in, 8 / rows[i].ele_size);
    ZT_CHECK (zelk_array_swap_endianness (arr, ZELK_ARRAY_BE));
    ZT_EQ_MEM (zelk_array_get_data (arr), rows[i].out, 8);
    ZT_EQ_INT (zelk_array_get_endianness (arr), rows[i].after);
    /* This check expects the host to be little-endian. */
    ZT_CHECK (!zelk_array_endianness_matches_host (arr));
    /* Asking for the order it has changes nothing. */
    ZT_CHECK (zelk_array_swap_endianness (arr, ZELK_ARRAY_BE));
    ZT_EQ_MEM (zelk_array_get_data (arr), rows[i].out, 8);
    zelk_array_unref (arr);
  }
  /* Three-byte elements have no order to swap: nothing changes. */
  guint8 three[6] = { 1, 2, 3, 4, 5, 6 };
  ZelkArray *arr = zelk_array_new (3);
  zelk_array_append_vals (arr, three, 2);
  /* The swap returns FALSE, and the array keeps its little-endian mark, which is the default for
     zelk_array_new. */
  ZT_CHECK (!zelk_array_swap_endianness (arr, ZELK_ARRAY_BE));
  ZT_EQ_MEM (zelk_array_get_data (arr), three, 6);
  ZT_EQ_INT (zelk_array_get_endianness (arr), ZELK_ARRAY_LE);
  zelk_array_unref (arr);
}

static void
byte_swap_sparse_keeps_padding (void)
{
  Padded f = padded_new (20, 60);
  ZT_CHECK (zelk_array_swap_endianness (f.arr, ZELK_ARRAY_BE));
  /* Element 5 holds 11, so it reads back as 11 with its four bytes reversed. Bytes 16 and 36 are
     the padding at the ends of rows 0 and 1. */
  ZT_EQ_UINT (u32_at (zelk_array_get_element_pointer (f.arr, 5)), GUINT32_SWAP_LE_BE (11u));
  ZT_EQ_UINT (u32_at (f.data + 16), 0xEEEEEEEEu);
  ZT_EQ_UINT (u32_at (f.data + 36), 0xEEEEEEEEu);
  ZelkArray *packed = zelk_array_sparse_to_contiguous (f.arr);
  /* The packed copy keeps the big-endian mark. */
  ZT_EQ_INT (zelk_array_get_endianness (packed), ZELK_ARRAY_BE);
  zelk_array_unref (packed);
  zelk_array_unref (f.arr);
}

/* Runs long enough for the block path and a tail, packed and padded, at odd offsets: each
 * element byte-reversed exactly as one at a time, the padding untouched. */
static void
byte_swap_long_runs (void)
{
  /* Each case gives element size, rows, elements per row, padding bytes per row, and offset of the
     first element. For example, {4, 5, 37, 12, 2} has rows of 37*4 + 12 = 160 bytes, for 2 + 5*160
     = 802 bytes in all. */
  static const struct {
    guint ele_size, rows, per_row, padding, offset;
  } cases[] = {
    { 2, 1, 1000, 0, 1 }, { 4, 1, 1001, 0, 0 }, { 8, 1, 333, 0, 3 },
    { 2, 7, 100, 2, 0 },  { 4, 5, 37, 12, 2 },  { 8, 3, 40, 8, 5 },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    const guint es = cases[i].ele_size;
    const guint row_bytes = cases[i].per_row * es + cases[i].padding;
    const gsize total = cases[i].offset + (gsize) row_bytes * cases[i].rows;
    ZelkMemory *mem = zelk_allocator_alloc (zelk_allocator_get_default (), total);
    guint8 *data = NULL;
    zelk_memory_map_data (mem, (gpointer *) &data);
    /* The b*7+1 pattern makes neighbouring bytes differ, so any misplaced byte shows. */
    for (gsize b = 0; b < total; b++)
      data[b] = (guint8) (b * 7 + 1);
    guint8 *before = g_memdup2 (data, total);
    guint dims[] = { cases[i].rows, cases[i].per_row };
    /* A zero stride for dimension 0 is left for zelk_array_new_take_full to fill in. */
    guint strides[] = { 0, row_bytes };
    ZelkArray *arr = zelk_array_new_take_full (mem, es, 2, dims, strides, cases[i].offset, ZELK_ARRAY_LE);
    ZT_CHECK (zelk_array_swap_endianness (arr, ZELK_ARRAY_BE));
    gsize wrong = 0;
    for (gsize b = 0; b < total; b++) {
      gsize expected = b;
      /* Bytes before the offset and in row padding must keep their own value. An element byte at
         position k must now hold the byte at position es-1-k. For es 4 and offset 2, byte 7 sits
         at position 1 of the element starting at 6, so it must hold the old byte 8. */
      if (b >= cases[i].offset) {
        const gsize in_row = (b - cases[i].offset) % row_bytes;
        if (in_row < (gsize) cases[i].per_row * es)
          expected = b - in_row % es + (es - 1 - in_row % es);
      }
      if (data[b] != before[expected])
        wrong++;
    }
    /* All wrong bytes of a case are counted and reported together in a single failure. */
    if (wrong)
      zt_fail (__FILE__, __LINE__, "element size %u, %u x %u: %" G_GSIZE_FORMAT " bytes wrong", es,
               cases[i].rows, cases[i].per_row, wrong);
    g_free (before);
    zelk_array_unref (arr);
  }
}

/* A one-dimensional array of n 4-byte values copied from `values`. */
static ZelkArray *
u32_array (guint n, const guint32 *values)
{
  ZelkArray *arr = zelk_array_new (4);
  zelk_array_append_vals (arr, values, n);
  return arr;
}

static void
text_forms (void)
{
  const guint32 v[] = { 1, 2, 3, 4, 5, 6 };
  ZelkArray *arr = u32_array (6, v);
  guint dims[] = { 2, 3 };
  ZT_CHECK (zelk_array_set_dims_from_array (arr, 2, dims));
  gchar *text = zelk_array_serialize (arr);
  /* The text lists the dimensions, then the values in row order. */
  ZT_EQ_STR (text, "Array(2,3): 1, 2, 3, 4, 5, 6");
  g_free (text);

  GValue value = G_VALUE_INIT, str = G_VALUE_INIT;
  g_value_init (&value, ZELK_TYPE_ARRAY);
  g_value_set_boxed (&value, arr);
  g_value_init (&str, G_TYPE_STRING);
  /* Converting the boxed array to a string gives the same text as zelk_array_serialize. */
  ZT_CHECK (g_value_transform (&value, &str));
  ZT_EQ_STR (g_value_get_string (&str), "Array(2,3): 1, 2, 3, 4, 5, 6");
  g_value_unset (&str);
  g_value_unset (&value);
  zelk_array_unref (arr);

  const guint64 big[] = { 18446744073709551615ull, 7 };
  ZelkArray *wide = zelk_array_new (8);
  zelk_array_append_vals (wide, big, 2);
  text = zelk_array_serialize (wide);
  /* The largest 64-bit value prints in full, as unsigned. */
  ZT_EQ_STR (text, "Array(2): 18446744073709551615, 7");
  g_free (text);
  zelk_array_unref (wide);

  /* Three 2-byte elements take the first 6 bytes of `v`. The text gives their count but no values. */
  ZelkArray *shorts = zelk_array_new (2);
  zelk_array_append_vals (shorts, v, 3);
  text = zelk_array_serialize (shorts);
  ZT_EQ_STR (text, "Array(3): (Unimplemented ser of data type)");
  g_free (text);
  zelk_array_unref (shorts);

  ZelkArray *empty = zelk_array_new (4);
  text = zelk_array_serialize (empty);
  ZT_EQ_STR (text, "Array(0): ");
  g_free (text);
  zelk_array_unref (empty);
}

static void
reshaping (void)
{
  const guint32 v[] = { 1, 2, 3, 4, 5, 6 };
  ZelkArray *arr = u32_array (6, v);
  guint good[] = { 2, 3 };
  guint bad[] = { 4, 2 };
  /* For {2, 3}, stride 1 is 3*4 = 12 bytes. */
  ZT_CHECK (zelk_array_set_dims_from_array (arr, 2, good));
  guint stride = 0;
  ZT_CHECK (zelk_array_get_stride (arr, 1, &stride));
  ZT_EQ_INT (stride, 12);
  zt_debug_begin ();
  /* {4, 2} maps 8 elements onto 6, so it is refused, and the earlier shape stays. */
  ZT_CHECK (!zelk_array_set_dims_from_array (arr, 2, bad));
  gchar *text = zt_debug_end ();
  ZT_EQ_STR (text, "WARNING zelk_array_set_dims_from_array: Array could not be mapped to "
                   "'2'-dimention array. Memory set to 6 elements, when array map maps 8 "
                   "elements\n");
  g_free (text);
  ZT_EQ_INT (zelk_array_get_nth_dim_size (arr, 1), 3);

  ZelkArrayInfo *info = NULL;
  ZT_CHECK (zelk_array_get_info (arr, &info));
  ZT_EQ_INT (info->dim_no, 2);
  /* Stride 0 spans both rows: 2*12 = 24. */
  ZT_EQ_INT (info->strides[0], 24);
  zelk_array_free_info (info);
  zelk_array_free_info (NULL);

  ZT_CHECK (zelk_array_flatten (arr));
  ZT_EQ_INT (zelk_array_get_nr_dims (arr), 1);
  ZT_EQ_INT (zelk_array_get_nth_dim_size (arr, 0), 6);

  guint dims3[] = { 2, 2, 2 };
  /* Growing to 2*2*2 = 8 elements keeps the first 6 values in place. */
  ZT_CHECK (zelk_array_resize_and_set_dims (arr, 3, dims3));
  ZT_EQ_INT (zelk_array_get_elements (arr), 8);
  ZT_EQ_MEM (zelk_array_get_data (arr), v, sizeof v);
  guint zero[] = { 2, 0 };
  zt_debug_begin ();
  ZT_CHECK (!zelk_array_resize_and_set_dims (arr, 2, zero));
  text = zt_debug_end ();
  ZT_EQ_STR (text, "ERROR zelk_array_resize_and_set_dims: Dimensions need to be greater then zero\n");
  g_free (text);
  /* Position 3 is past the last of the 3 dimensions. */
  ZT_CHECK (!zelk_array_get_stride (arr, 3, &stride));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_array_get_stride: assertion 'arr && pos < parr->dim_no && "
                  "stride' failed\n");
  zelk_array_unref (arr);
}

/* Shared with record_clear, because the clear callback receives only the element pointer. */
static GString *cleared;

static void
record_clear (gpointer element)
{
  /* Appends each cleared element's value and a comma, so the order of clearing can be checked. */
  g_string_append_printf (cleared, "%u,", u32_at (element));
}

static void
remove_and_clear (void)
{
  const guint32 v[] = { 10, 20, 30, 40 };
  const guint32 left[] = { 10, 30, 40 };
  ZelkArray *arr = u32_array (4, v);
  cleared = g_string_new ("");
  zelk_array_set_clear_func (arr, record_clear);
  /* Removing index 1 clears only the value 20 and moves the later values down. */
  ZT_CHECK (zelk_array_remove_index (arr, 1));
  ZT_EQ_STR (cleared->str, "20,");
  ZT_EQ_INT (zelk_array_get_elements (arr), 3);
  ZT_EQ_MEM (zelk_array_get_data (arr), left, sizeof left);
  ZT_EQ_INT (zelk_array_get_nth_dim_size (arr, 0), 4); /* the caller reshapes */
  /* After the removal only 3 elements remain, so index 3 is out of range. */
  ZT_CHECK (!zelk_array_remove_index (arr, 3));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_array_remove_index: assertion 'idx < parr->elements' failed\n");

  /* The copy gets its own memory and the same clear function. That function is reset before the
     copy is released, so only the original's clearing is recorded. */
  ZelkArray *copy = zelk_array_copy (arr);
  ZT_CHECK (copy->mem != arr->mem);
  ZT_EQ_PTR (copy->clear_func, record_clear);
  ZT_EQ_MEM (zelk_array_get_data (copy), left, sizeof left);
  zelk_array_set_clear_func (copy, NULL);
  zelk_array_unref (copy);

  /* Releasing the array clears every remaining element in order. */
  g_string_truncate (cleared, 0);
  zelk_array_unref (arr);
  ZT_EQ_STR (cleared->str, "10,30,40,");
  g_string_free (cleared, TRUE);
}

static void
construction (void)
{
  /* Element size 0 is refused by the allocation and then by zelk_array_new_endian, giving two
     criticals. */
  ZelkArray *arr = zelk_array_new_endian (0, ZELK_ARRAY_BE);
  ZT_EQ_PTR (arr, NULL);
  ZT_GLIB_LOG_IS ("CRITICAL array_alloc: assertion 'ele_size' failed\n"
                  "CRITICAL zelk_array_new_endian: assertion 'arr' failed\n");

  ZelkArray *empty = zelk_array_new (4);
  ZT_EQ_INT (zelk_array_get_nr_dims (empty), 1);
  ZT_EQ_INT (zelk_array_get_nth_dim_size (empty, 0), 0);
  ZT_EQ_INT (zelk_array_get_size (empty), 0);
  /* An empty array has one dimension of size 0, no data, and copying it gives NULL. */
  ZT_EQ_PTR (zelk_array_get_data (empty), NULL);
  ZT_EQ_PTR (zelk_array_copy (empty), NULL);
  zelk_array_unref (empty);
  zelk_array_unref (NULL);

  Padded f = padded_new (20, 60);
  /* zelk_array_new_from_array copies the layout of the padded array, including its sparseness,
     lock and 60-byte size, into new memory of its own. */
  ZelkArray *shaped = zelk_array_new_from_array (f.arr);
  ZT_CHECK (zelk_array_is_sparse (shaped));
  ZT_CHECK (shaped->flags & ZELK_ARRAY_FLAG_RESIZE_LOCKED);
  ZT_EQ_INT (zelk_array_get_size (shaped), 60);
  ZT_EQ_INT (zelk_array_get_elements (shaped), 12);
  ZT_CHECK (shaped->mem != f.arr->mem && zelk_memory_get_size (shaped->mem) >= 60);
  zelk_array_unref (shaped);

  /* The boxed type shares the array. */
  GValue value = G_VALUE_INIT;
  g_value_init (&value, ZELK_TYPE_ARRAY);
  /* Storing the array in a GValue adds one reference, and unsetting the GValue drops it. */
  g_value_set_boxed (&value, f.arr);
  ZT_EQ_INT (f.arr->ref_count, 2);
  g_value_unset (&value);
  ZT_EQ_INT (f.arr->ref_count, 1);
  ZT_EQ_STR (g_type_name (ZELK_TYPE_ARRAY), "ZelkArray");
  zelk_array_unref (f.arr);

  ZelkMemory *mem = zelk_allocator_alloc (NULL, 64);
  guint dims[] = { 2, 3 };
  guint strides[] = { 0, 0 };
  /* Zero strides with an offset of 8 give a packed layout. Element 1 then lies at 8 + 4 = 12 bytes
     into the memory. */
  ZelkArray *offset = zelk_array_new_take_full (mem, 4, 2, dims, strides, 8, ZELK_ARRAY_BE);
  ZT_CHECK (!zelk_array_is_sparse (offset));
  ZT_EQ_INT (zelk_array_get_offset (offset), 8);
  ZT_EQ_INT (zelk_array_get_max_size (offset), 32);
  gpointer data = NULL;
  zelk_memory_map_data (mem, &data);
  ZT_EQ_PTR (zelk_array_get_element_pointer (offset, 1), (guint8 *) data + 12);
  zelk_array_unref (offset);
}

static void
element_iterator (void)
{
  Padded f = padded_new (20, 60);
  /* The iterator yields a pointer to each of the 12 elements in row order, skipping the padding.
     Element n holds (n/4)*10 + n%4. */
  ZelkIterator *itor = zelk_array_element_iterator_new (f.arr);
  GValue item = G_VALUE_INIT;
  guint n = 0;
  while (zelk_iterator_next (itor, &item) == ZELK_ITERATOR_ITEM) {
    ZT_EQ_INT (u32_at (g_value_get_pointer (&item)), (n / 4) * 10 + n % 4);
    n++;
  }
  ZT_EQ_INT (n, 12);
  ZT_EQ_INT (zelk_iterator_next (itor, &item), ZELK_ITERATOR_END);
  zelk_array_unref (f.arr); /* the iterator keeps its own reference */
  zelk_iterator_free (itor);
  g_value_unset (&item);
}

/* Each row gives a suite name, a test name and its function, and the all-NULL row ends the table. */
const ZtCase zt_cases[] = {
  { "Arrays", "PaddedFixtureAddressing", padded_fixture_addressing },
  { "Arrays", "PaddedFixtureChunks", padded_fixture_chunks },
  { "Arrays", "EndPaddingIsContiguous", end_padding_is_contiguous },
  { "Arrays", "SparseRefusals", sparse_refusals },
  { "Arrays", "LayoutErrors", layout_errors },
  { "Arrays", "GrowthTable", growth_table },
  { "Arrays", "MallocGrowthKeepsContents", malloc_growth_keeps_contents },
  { "Arrays", "WrappingSizesRefused", wrapping_sizes_refused },
  { "Arrays", "ByteSwapTable", byte_swap_table },
  { "Arrays", "ByteSwapSparseKeepsPadding", byte_swap_sparse_keeps_padding },
  { "Arrays", "ByteSwapLongRuns", byte_swap_long_runs },
  { "Arrays", "TextForms", text_forms },
  { "Arrays", "Reshaping", reshaping },
  { "Arrays", "RemoveAndClear", remove_and_clear },
  { "Arrays", "Construction", construction },
  { "Arrays", "ElementIterator", element_iterator },
  { NULL, NULL, NULL },
};
