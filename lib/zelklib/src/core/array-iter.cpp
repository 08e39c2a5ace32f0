// Walking arrays: element and memory-chunk iterators, the packed copy of a sparse
// array and the byte-order swap, which all follow the same chunk layout.
#include "core-private.hpp"

#include <cstring>

#include "array-private.hpp"
#include "zelk/zelk-value.h"

namespace {

ZELK_DEFINE_MODULE_LOGGER(_zelk_array_iter_log)
#define iter_log(level, ...) ZELK_MODULE_LOG(_zelk_array_iter_log, level, __VA_ARGS__)

// Maximal runs of contiguous element bytes. Below `level` the blocks are packed; the
// chunks are the data parts of the level blocks, `size` bytes each.
struct ChunkWalk {
  const ZelkArray *arr;
  guint level;
  gsize size;
  gboolean contiguous;
  gboolean done;
  guint *pos;
};

enum class Step { Error, End, Chunk };

void chunk_walk_init(ChunkWalk *walk, const ZelkArray *arr)
{
  gsize size = arr->ele_size;
  guint level = 0;
  gboolean differs = FALSE;
  for (guint i = arr->dim_no; i-- > 0;) {
    size *= arr->dims[i];
    if (size != arr->strides[i]) {
      level = i;
      differs = TRUE;
      break;
    }
  }
  walk->arr = arr;
  walk->level = level;
  walk->size = size;
  walk->contiguous = !differs || level == 0;  // padding only at the very end
  walk->done = FALSE;
  walk->pos = g_new0(guint, arr->dim_no);
}

Step chunk_walk_next(ChunkWalk *walk, guint8 **chunk, gsize *size)
{
  if (walk->done)
    return Step::End;
  const ZelkArray *arr = walk->arr;
  if (walk->contiguous) {
    walk->done = TRUE;
  } else {
    // Odometer over the outer indices; the inner ones stay 0.
    for (guint k = walk->level; k-- > 0 && walk->pos[k] >= arr->dims[k];) {
      if (k == 0) {
        walk->done = TRUE;
        return Step::End;
      }
      walk->pos[k] = 0;
      walk->pos[k - 1]++;
    }
  }
  guint8 *data = _zelk_array_mapped_data(arr);
  if (!data)
    return Step::Error;
  *chunk = data + _zelk_array_position_offset(arr, walk->pos);
  *size = walk->size;
  if (!walk->contiguous)
    walk->pos[walk->level - 1]++;
  return Step::Chunk;
}

struct ElementIterator {
  ZelkIterator parent;
  ZelkArray *arr;
  guint counter;
};

struct ChunkIterator {
  ZelkIterator parent;
  ZelkArray *arr;
  ChunkWalk walk;
};

ZelkIteratorResult element_next(ZelkIterator *itor, GValue *item)
{
  auto *self = reinterpret_cast<ElementIterator *>(itor);
  if (self->counter >= self->arr->elements)
    return ZELK_ITERATOR_END;
  gpointer element = _zelk_array_element_at(self->arr, self->counter);
  if (!element)
    return ZELK_ITERATOR_ERROR;
  self->counter++;
  g_value_set_pointer(item, element);
  return ZELK_ITERATOR_ITEM;
}

void element_free(ZelkIterator *itor)
{
  zelk_array_unref(reinterpret_cast<ElementIterator *>(itor)->arr);
}

ZelkIteratorResult chunk_next(ZelkIterator *itor, GValue *item)
{
  auto *self = reinterpret_cast<ChunkIterator *>(itor);
  guint8 *chunk = nullptr;
  gsize size = 0;
  switch (chunk_walk_next(&self->walk, &chunk, &size)) {
  case Step::Error:
    return ZELK_ITERATOR_ERROR;
  case Step::End:
    return ZELK_ITERATOR_END;
  case Step::Chunk:
    break;
  }
  zelk_value_set_mem_chunk(item, size, chunk);
  return ZELK_ITERATOR_ITEM;
}

void chunk_free(ZelkIterator *itor)
{
  auto *self = reinterpret_cast<ChunkIterator *>(itor);
  g_free(self->walk.pos);
  zelk_array_unref(self->arr);
}

template <typename T, T (*Swap)(T)> void swap_run(guint8 *bytes, gsize size)
{
  for (gsize i = 0; i + sizeof(T) <= size; i += sizeof(T)) {
    T v;
    memcpy(&v, bytes + i, sizeof v);
    v = Swap(v);
    memcpy(bytes + i, &v, sizeof v);
  }
}

guint16 bswap16(guint16 v)
{
  return __builtin_bswap16(v);
}
guint32 bswap32(guint32 v)
{
  return __builtin_bswap32(v);
}
guint64 bswap64(guint64 v)
{
  return __builtin_bswap64(v);
}

// A run as 16-bit words, in blocks of a fixed size: each element's words in reverse order,
// each word byte-swapped. Written so that the compiler vectorises it with the baseline
// instruction set (word shuffles and shifts; a vector byte swap of 4- and 8-byte elements
// would need a byte shuffle the baseline lacks). Returns the bytes done; the rest of the
// run, less than a block, is left to the element loop.
typedef guint16 __attribute__((may_alias, aligned(1))) RunWord;
constexpr gsize kSwapBlockWords = 32;

template <gsize kWords> gsize swap_blocks(guint8 *bytes, gsize size)
{
  constexpr gsize kBlockBytes = kSwapBlockWords * sizeof(guint16);
  gsize done = 0;
  for (; done + kBlockBytes <= size; done += kBlockBytes) {
    const RunWord *w = reinterpret_cast<const RunWord *>(bytes + done);
    guint16 r[kSwapBlockWords];
    for (gsize e = 0; e < kSwapBlockWords; e += kWords) {
#pragma GCC unroll 4
      for (gsize k = 0; k < kWords; k++) {
        const guint16 word = w[e + kWords - 1 - k];
        r[e + k] = static_cast<guint16>((word << 8) | (word >> 8));
      }
    }
    memcpy(bytes + done, r, sizeof r);
  }
  return done;
}

void swap_bytes(guint ele_size, guint8 *bytes, gsize size)
{
  gsize done = 0;
  switch (ele_size) {
  case 2:
    done = swap_blocks<1>(bytes, size);
    swap_run<guint16, bswap16>(bytes + done, size - done);
    break;
  case 4:
    done = swap_blocks<2>(bytes, size);
    swap_run<guint32, bswap32>(bytes + done, size - done);
    break;
  case 8:
    done = swap_blocks<4>(bytes, size);
    swap_run<guint64, bswap64>(bytes + done, size - done);
    break;
  default:
    break;
  }
}

// Byte-reverses every element: a packed array in one run, a sparse one chunk by chunk.
void swap_elements(const ZelkArray *arr)
{
  guint8 *data = _zelk_array_mapped_data(arr);
  if (!data || arr->elements == 0)
    return;
  if (!(arr->flags & ZELK_ARRAY_FLAG_SPARSE)) {
    swap_bytes(arr->ele_size, data + arr->offset, static_cast<gsize>(arr->elements) * arr->ele_size);
    return;
  }
  ChunkWalk walk;
  chunk_walk_init(&walk, arr);
  guint8 *chunk = nullptr;
  gsize size = 0;
  while (chunk_walk_next(&walk, &chunk, &size) == Step::Chunk)
    swap_bytes(arr->ele_size, chunk, size);
  g_free(walk.pos);
}

// Copies the chunks of `src` one behind the other into the packed `dest`.
gboolean copy_chunks(const gchar *func, ZelkArray *src, ZelkArray *dest)
{
  auto *out = static_cast<guint8 *>(zelk_array_get_data(dest));
  const gsize capacity = zelk_array_get_size(dest);
  ZelkIterator *itor = zelk_array_chunk_memory_iterator_new(src);
  GValue chunk = G_VALUE_INIT;
  gsize copied = 0;
  gboolean ok = out && itor;
  while (ok) {
    ZelkIteratorResult r = zelk_iterator_next(itor, &chunk);
    if (r == ZELK_ITERATOR_END)
      break;
    if (r == ZELK_ITERATOR_ERROR) {
      ZELK_MODULE_LOG_AS(_zelk_array_iter_log, func, ZELK_DEBUG_ERROR, "Failed to retrieve memory chunk from array");
      ok = FALSE;
      break;
    }
    const gsize size = zelk_value_get_mem_chunk_size(&chunk);
    ok = copied + size <= capacity;
    if (ok) {
      memcpy(out + copied, zelk_value_get_mem_chunk_ptr(&chunk), size);
      copied += size;
    }
    g_value_reset(&chunk);
  }
  if (G_IS_VALUE(&chunk))
    g_value_unset(&chunk);
  zelk_iterator_free(itor);
  return ok;
}

}  // namespace

ZelkIterator *zelk_array_element_iterator_new(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, NULL);
  ZelkIterator *itor = zelk_iterator_new(sizeof(ElementIterator), G_TYPE_POINTER, element_next, element_free);
  reinterpret_cast<ElementIterator *>(itor)->arr = zelk_array_ref(arr);
  return itor;
}

ZelkIterator *zelk_array_chunk_memory_iterator_new(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, NULL);
  ZelkIterator *itor = zelk_iterator_new(sizeof(ChunkIterator), ZELK_TYPE_MEMORY_CHUNK, chunk_next, chunk_free);
  if (!itor)
    return nullptr;
  auto *self = reinterpret_cast<ChunkIterator *>(itor);
  self->arr = zelk_array_ref(arr);
  chunk_walk_init(&self->walk, arr);
  iter_log(ZELK_DEBUG_DEBUG, "Mem chunk iterator initialized as: contigeous size:%lu, is_contigeous: %s",
           static_cast<gulong>(self->walk.size), self->walk.contiguous ? "True" : "False");
  return itor;
}

ZelkArray *zelk_array_sparse_to_contiguous(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, NULL);
  if (!(arr->flags & ZELK_ARRAY_FLAG_SPARSE))
    return zelk_array_copy(arr);
  // The bytes are copied as they are, so the copy keeps their byte order.
  ZelkArray *packed = zelk_array_new_endian(arr->ele_size, arr->endianness);
  if (!zelk_array_resize_and_set_dims(packed, arr->dim_no, arr->dims) || !copy_chunks(G_STRFUNC, arr, packed)) {
    iter_log(ZELK_DEBUG_ERROR, "Failed to convert from Sparse to Contiguous");
    zelk_array_unref(packed);
    return nullptr;
  }
  return packed;
}

gboolean zelk_array_swap_endianness(ZelkArray *arr, ZelkArrayEndianness endianness) noexcept
{
  g_return_val_if_fail(arr, FALSE);
  if (arr->endianness == endianness)
    return TRUE;
  iter_log(ZELK_DEBUG_DEBUG, "swapping endianness to %s",
           endianness == ZELK_ARRAY_BE ? "ZELK_ARRAY_BE" : "ZELK_ARRAY_LE");
  switch (arr->ele_size) {
  case 1:
    break;
  case 2:
  case 4:
  case 8:
    swap_elements(arr);
    break;
  default:
    return FALSE;  // no byte order to speak of: nothing changes
  }
  arr->endianness = endianness;
  return TRUE;
}
