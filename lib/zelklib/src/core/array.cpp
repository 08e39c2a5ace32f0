// Arrays: construction, shape, contents and text form.
//
// Every byte size is computed in 64 bits and refused when it does not fit the 32-bit
// fields (strides, offset), so no size can wrap into a short allocation.
#include "core-private.hpp"

#include <cstring>

#include "array-private.hpp"

namespace {

// Module logger for this file; array_log and the helpers below report through it.
ZELK_DEFINE_MODULE_LOGGER(_zelk_array_log)
#define array_log(level, ...) ZELK_MODULE_LOG(_zelk_array_log, level, __VA_ARGS__)

constexpr guint kSparseAndLocked = ZELK_ARRAY_FLAG_SPARSE | ZELK_ARRAY_FLAG_RESIZE_LOCKED;
// Smallest memory block _zelk_array_resize allocates; larger needs round up to a power of two from
// here.
constexpr guint64 kMinCapacity = 16;

// Takes the caller's function name and line so the log entry points at the check that refused the
// size, not at this helper.
void log_too_large(const gchar *func, guint line, guint64 bytes)
{
  _zelk_array_log(ZELK_DEBUG_ERROR, __FILE__, func, line,
                  "Array of %" G_GUINT64_FORMAT " bytes exceeds the %u bytes an array can hold", bytes, G_MAXUINT);
}

// Product of the dims, saturated at G_MAXUINT64.
guint64 dims_product(guint dim_no, const guint *dims)
{
  // An empty dims list gives 1, the neutral product; any zero dim gives 0.
  guint64 product = 1;
  for (guint i = 0; i < dim_no; i++)
    if (__builtin_mul_overflow(product, dims[i], &product))
      return G_MAXUINT64;
  return product;
}

// A layout is padded when its element bytes cover less than the span strides[0]. For example, dims
// {2,3}, ele_size 4 and strides {32,16} hold 24 bytes of elements in a 32-byte span.
gboolean is_padded(const ZelkArray *arr)
{
  return static_cast<guint64>(arr->elements) * arr->ele_size < arr->strides[0];
}

void set_shape(ZelkArray *arr, guint dim_no, const guint *dims, const guint *strides)
{
  // Frees the current shape first. The caller's dims and strides must therefore not be arr's own
  // arrays; zelk_array_copy nulls its copied pointers before calling this.
  g_free(arr->dims);
  g_free(arr->strides);
  arr->dim_no = dim_no;
  arr->dims = static_cast<guint *>(g_memdup2(dims, dim_no * sizeof(guint)));
  arr->strides = static_cast<guint *>(g_memdup2(strides, dim_no * sizeof(guint)));
}

// Packed strides for dims; returns 0, or the first block size that does not fit.
guint64 packed_strides(guint ele_size, guint dim_no, const guint *dims, guint *strides)
{
  // Built innermost first, so each stride is its dimension times the stride inside it. With
  // ele_size 4 and dims {3,5}, strides[1] = 20 and strides[0] = 60.
  guint64 block = ele_size;
  for (guint i = dim_no; i-- > 0;) {
    block *= dims[i];
    // Returns the first block over the limit so the caller can log the size that was refused.
    if (block > kZelkArrayMaxBytes)
      return block;
    strides[i] = static_cast<guint>(block);
  }
  return 0;
}

// One dimension holding all elements; callers have checked that the bytes fit.
void set_packed_1d(ZelkArray *arr)
{
  // Both values are computed in 32 bits, which is why callers must first check that elements *
  // ele_size fits.
  guint dims = arr->elements;
  guint strides = arr->elements * arr->ele_size;
  set_shape(arr, 1, &dims, &strides);
}

// Returns NULL for ele_size 0. A new array has one dimension of size 0 with stride 0, so
// zelk_array_get_size reports 0 until memory and a shape are set.
ZelkArray *array_alloc(guint ele_size, ZelkArrayEndianness endianness)
{
  g_return_val_if_fail(ele_size, NULL);
  auto *arr = g_slice_new0(ZelkArray);
  arr->ele_size = ele_size;
  arr->dim_no = 1;
  arr->dims = g_new0(guint, 1);
  arr->strides = g_new0(guint, 1);
  arr->ref_count = 1;
  arr->endianness = endianness;
  return arr;
}

// clear_func runs on every element while the memory still exists. _zelk_array_element_at resolves
// padded positions too, so a sparse array's elements are found.
void array_destroy(ZelkArray *arr)
{
  if (arr->mem && arr->clear_func)
    for (guint i = 0; i < arr->elements; i++)
      arr->clear_func(_zelk_array_element_at(arr, i));
  if (arr->mem)
    zelk_memory_free(arr->mem);
  g_free(arr->dims);
  g_free(arr->strides);
  g_slice_free(ZelkArray, arr);
}

// Rounds up to a power of two of at least 16, for example 100 to 128. Above 2^31 no 32-bit power
// of two is large enough, so the exact size is used.
guint64 capacity_for(guint64 need)
{
  if (need > (G_GUINT64_CONSTANT(1) << 31))
    return need;  // no 32-bit power of two reaches it
  guint64 capacity = kMinCapacity;
  while (capacity < need)
    capacity <<= 1;
  return capacity;
}

// Grows the memory to hold `bytes` after the offset.
gboolean _zelk_array_resize(ZelkArray *arr, guint64 bytes)
{
  // The byte count is measured from arr->offset, so the offset is part of what must fit in 32
  // bits.
  const guint64 need = arr->offset + bytes;
  if (need > kZelkArrayMaxBytes) {
    log_too_large(__func__, __LINE__, need);
    return FALSE;
  }
  // Only ever grows: memory that is already large enough is kept, even if it is larger than
  // needed.
  if (arr->mem && zelk_memory_get_size(arr->mem) >= need)
    return TRUE;
  const gsize capacity = capacity_for(need);
  if (!arr->mem) {
    arr->mem = zelk_allocator_alloc(nullptr, capacity);
    return arr->mem != nullptr;
  }
  // Tries resizing in place first. If that fails, the contents are copied into new memory of the
  // full capacity and the old memory is freed.
  if (zelk_memory_realloc(arr->mem, capacity))
    return TRUE;
  ZelkMemory *copy = nullptr;
  if (!zelk_memory_copy(arr->mem, &copy, capacity)) {
    array_log(ZELK_DEBUG_DEBUG, "Cannot resize array");
    return FALSE;
  }
  zelk_memory_free(arr->mem);
  arr->mem = copy;
  return TRUE;
}

gboolean _zelk_array_resize_to_fit(ZelkArray *arr, guint64 elements)
{
  // Refuses element counts or byte totals that the 32-bit fields cannot hold before any memory
  // changes.
  const guint64 bytes = elements * arr->ele_size;  // both below 2^32: no wrap in 64 bits
  if (elements > G_MAXUINT || bytes > kZelkArrayMaxBytes) {
    log_too_large(__func__, __LINE__, bytes);
    return FALSE;
  }
  return _zelk_array_resize(arr, bytes);
}

// Checks explicit dims and strides, innermost first, filling zero strides.
gboolean validate_layout(const gchar *func, guint ele_size, guint dim_no, const guint *dims, guint *strides,
                         guint *elements)
{
  // prev is the span of the dimension just inside, starting with one element. A stride below
  // dims[i] * prev would make neighbouring blocks overlap.
  guint64 prev = ele_size;
  for (guint i = dim_no; i-- > 0;) {
    if (dims[i] == 0) {
      ZELK_MODULE_LOG_AS(_zelk_array_log, func, ZELK_DEBUG_ERROR,
                         "Dimension %d is zero. Dimensions need to be positive values", static_cast<int>(i));
      return FALSE;
    }
    // Multiplied in 64 bits: both factors are below 2^32, so the product cannot wrap.
    const guint64 min_stride = dims[i] * prev;
    if (min_stride > kZelkArrayMaxBytes) {
      log_too_large(func, __LINE__, min_stride);
      return FALSE;
    }
    // Writes into the caller's strides array. With dims {2,3}, ele_size 4 and strides {0,0}, this
    // fills {24,12}.
    if (strides[i] == 0)
      strides[i] = static_cast<guint>(min_stride);
    else if (strides[i] < min_stride) {
      ZELK_MODULE_LOG_AS(_zelk_array_log, func, ZELK_DEBUG_ERROR,
                         "Stride %u has size %u but minimum stride width is %u", i, strides[i],
                         static_cast<guint>(min_stride));
      return FALSE;
    }
    prev = strides[i];
  }
  *elements = static_cast<guint>(dims_product(dim_no, dims));  // at most strides[0] / ele_size
  return TRUE;
}

void apply_layout(ZelkArray *arr, guint dim_no, const guint *dims, const guint *strides, guint elements)
{
  // Padding marks the array sparse and locks resizing. A packed layout clears only the sparse flag
  // and leaves an existing lock in place.
  set_shape(arr, dim_no, dims, strides);
  arr->elements = elements;
  if (is_padded(arr))
    arr->flags |= kSparseAndLocked;
  else
    arr->flags &= ~ZELK_ARRAY_FLAG_SPARSE;
}

// Reads through memcpy so unaligned elements are safe to read. The value is printed as unsigned in
// host byte order; the array's endianness field is not consulted.
void append_number(GString *text, const ZelkArray *arr, gconstpointer element)
{
  if (arr->ele_size == 4) {
    guint32 v;
    memcpy(&v, element, sizeof v);
    g_string_append_printf(text, "%u", v);
  } else {
    guint64 v;
    memcpy(&v, element, sizeof v);
    g_string_append_printf(text, "%lu", static_cast<gulong>(v));
  }
}

// GBoxed copies share the array by taking a reference, so boxed values point at the same data.
gpointer boxed_copy(gpointer arr)
{
  return zelk_array_ref(static_cast<ZelkArray *>(arr));
}

void boxed_free(gpointer arr)
{
  zelk_array_unref(static_cast<ZelkArray *>(arr));
}

// A NULL boxed value turns into a NULL string.
void transform_to_string(const GValue *src, GValue *dest)
{
  auto *arr = static_cast<ZelkArray *>(g_value_get_boxed(src));
  g_value_take_string(dest, arr ? zelk_array_serialize(arr) : nullptr);
}

}  // namespace

// Maps the memory on each call. Returns NULL when there is no memory or when mapping fails.
guint8 *_zelk_array_mapped_data(const ZelkArray *arr) noexcept
{
  gpointer data = nullptr;
  if (!arr->mem || !zelk_memory_map_data(arr->mem, &data))
    return nullptr;
  return static_cast<guint8 *>(data);
}

// The last dimension steps by ele_size and dimension i by strides[i+1]; strides[0] is the whole
// span and is not used here. With strides {32,16}, ele_size 4 and pos {1,2}: offset + 8 + 16 =
// offset + 24.
gsize _zelk_array_position_offset(const ZelkArray *arr, const guint *pos) noexcept
{
  const guint last = arr->dim_no - 1;
  gsize offset = arr->offset + static_cast<gsize>(pos[last]) * arr->ele_size;
  for (guint i = 0; i < last; i++)
    offset += static_cast<gsize>(pos[i]) * arr->strides[i + 1];
  return offset;
}

// Does not check bounds; callers keep index below elements.
gpointer _zelk_array_element_at(const ZelkArray *arr, guint index) noexcept
{
  guint8 *data = _zelk_array_mapped_data(arr);
  if (!data)
    return nullptr;
  if (!(arr->flags & ZELK_ARRAY_FLAG_SPARSE))
    return data + arr->offset + static_cast<gsize>(index) * arr->ele_size;
  // Split the flat index into a position, last dimension fastest.
  guint *pos = g_newa(guint, arr->dim_no);
  guint rest = index;
  // For dims {2,3} and index 5: pos[1] = 5 % 3 = 2, rest = 1, pos[0] = 1. This is the position
  // {1,2} from the example above.
  for (guint i = arr->dim_no; i-- > 1;) {
    pos[i] = rest % arr->dims[i];
    rest /= arr->dims[i];
  }
  pos[0] = rest;
  return data + _zelk_array_position_offset(arr, pos);
}

// g_once_init_enter ensures the boxed type and its string transform are registered only once, even
// when threads race here.
GType zelk_array_get_type(void) noexcept
{
  static gsize type_id;
  if (g_once_init_enter(&type_id)) {
    GType type = g_boxed_type_register_static(g_intern_static_string("ZelkArray"), boxed_copy, boxed_free);
    g_value_register_transform_func(type, G_TYPE_STRING, transform_to_string);
    g_once_init_leave(&type_id, type);
  }
  return type_id;
}

ZelkArray *zelk_array_new_endian(guint ele_size, ZelkArrayEndianness endianness) noexcept
{
  // array_alloc already fails for ele_size 0. This check then reports the NULL result again in
  // this function's name.
  ZelkArray *arr = array_alloc(ele_size, endianness);
  g_return_val_if_fail(arr, NULL);
  return arr;
}

ZelkArray *zelk_array_new(guint ele_size) noexcept
{
  return zelk_array_new_endian(ele_size, ZELK_ARRAY_LE);
}

// Takes ownership of mem, which array_destroy frees. The array is packed and one-dimensional with
// offset 0. mem may be larger than ele_size * elements.
ZelkArray *zelk_array_new_take_endian(ZelkMemory *mem, guint ele_size, guint elements,
                                      ZelkArrayEndianness endianness) noexcept
{
  g_return_val_if_fail(mem && ele_size, NULL);
  const guint64 bytes = static_cast<guint64>(ele_size) * elements;
  zelk_return_val_if_fail_as(bytes <= kZelkArrayMaxBytes, "ele_size * elements <= G_MAXUINT", NULL);
  zelk_return_val_if_fail_as(zelk_memory_get_size(mem) >= bytes, "zelk_memory_get_size(mem) >= ele_size * elements",
                             NULL);
  ZelkArray *arr = array_alloc(ele_size, endianness);
  arr->mem = mem;
  arr->elements = elements;
  set_packed_1d(arr);
  return arr;
}

ZelkArray *zelk_array_new_take(ZelkMemory *mem, guint ele_size, guint elements) noexcept
{
  return zelk_array_new_take_endian(mem, ele_size, elements, ZELK_ARRAY_LE);
}

ZelkArray *zelk_array_new_take_full(ZelkMemory *mem, guint ele_size, guint dimno, guint *dims, guint *strides,
                                    guint offset, ZelkArrayEndianness endianness) noexcept
{
  // Zero entries in strides are filled in place by validate_layout, so the caller's array changes.
  g_return_val_if_fail(mem && ele_size && dimno, NULL);
  g_return_val_if_fail(dims && strides, NULL);
  guint elements = 0;
  if (!validate_layout(G_STRFUNC, ele_size, dimno, dims, strides, &elements))
    return nullptr;
  // The layout's span after the offset must lie inside mem and inside the 32-bit limit.
  const guint64 need = static_cast<guint64>(offset) + strides[0];
  zelk_return_val_if_fail_as(need <= kZelkArrayMaxBytes && zelk_memory_get_size(mem) >= need,
                             "zelk_memory_get_size(mem) >= offset + strides[0]", NULL);
  ZelkArray *arr = array_alloc(ele_size, endianness);
  arr->mem = mem;
  arr->offset = offset;
  apply_layout(arr, dimno, dims, strides, elements);
  return arr;
}

// Creates the same shape with new memory of strides[0] bytes at offset 0. The original's contents
// and offset are not copied.
ZelkArray *zelk_array_new_from_array(ZelkArray *orig) noexcept
{
  g_return_val_if_fail(orig, NULL);
  ZelkArray *arr = array_alloc(orig->ele_size, orig->endianness);
  set_shape(arr, orig->dim_no, orig->dims, orig->strides);
  arr->elements = orig->elements;
  if (orig->flags & ZELK_ARRAY_FLAG_SPARSE)
    arr->flags = kSparseAndLocked;
  // An empty span needs no memory, so none is allocated.
  if (arr->strides[0] > 0 && !_zelk_array_resize(arr, arr->strides[0])) {
    array_destroy(arr);
    return nullptr;
  }
  return arr;
}

// Returns NULL when orig has no memory.
ZelkArray *zelk_array_copy(ZelkArray *orig) noexcept
{
  g_return_val_if_fail(orig, NULL);
  ZelkMemory *mem = nullptr;
  if (!orig->mem || !zelk_memory_copy(orig->mem, &mem, 0))
    return nullptr;
  // The struct copy carries over flags, offset, endianness and clear_func. Only the memory, shape
  // arrays and reference count are replaced.
  auto *arr = g_slice_new(ZelkArray);
  *arr = *orig;
  arr->mem = mem;
  // Without clearing these, set_shape would free orig's dims and strides through the copied
  // pointers.
  arr->dims = nullptr;
  arr->strides = nullptr;
  set_shape(arr, orig->dim_no, orig->dims, orig->strides);
  arr->ref_count = 1;
  return arr;
}

ZelkArray *zelk_array_ref(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, NULL);
  g_atomic_int_inc(&arr->ref_count);
  return arr;
}

// NULL is ignored. The last reference destroys the array, running clear_func on each element.
void zelk_array_unref(ZelkArray *arr) noexcept
{
  if (arr && g_atomic_int_dec_and_test(&arr->ref_count))
    array_destroy(arr);
}

void zelk_array_set_clear_func(ZelkArray *arr, ZelkArrayClearFunc func) noexcept
{
  g_return_if_fail(arr);
  arr->clear_func = func;
}

// Only reshapes a packed array: the product of dims must equal elements. Memory is untouched,
// because packed strides span exactly the existing elements.
gboolean zelk_array_set_dims_from_array(ZelkArray *arr, guint dim_no, guint *dims) noexcept
{
  g_return_val_if_fail(arr && dim_no, FALSE);
  g_return_val_if_fail(dims, FALSE);
  if (arr->flags & ZELK_ARRAY_FLAG_SPARSE) {
    array_log(ZELK_DEBUG_WARNING, "Cannot set dims of sparce matrix");
    return FALSE;
  }
  // Saturation keeps an overflowing product from wrapping into a match with elements.
  const guint64 product = dims_product(dim_no, dims);
  if (product != arr->elements) {
    array_log(ZELK_DEBUG_WARNING,
              "Array could not be mapped to '%u'-dimention array. Memory set to %u elements, "
              "when array map maps %u elements",
              dim_no, arr->elements, static_cast<guint>(MIN(product, G_MAXUINT)));
    return FALSE;
  }
  guint *strides = g_newa(guint, dim_no);
  if (const guint64 too_large = packed_strides(arr->ele_size, dim_no, dims, strides)) {
    log_too_large(__func__, __LINE__, too_large);
    return FALSE;
  }
  set_shape(arr, dim_no, dims, strides);
  return TRUE;
}

// Makes a packed array one-dimensional over all its elements; sparse layouts are refused.
gboolean zelk_array_flatten(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, FALSE);
  if (arr->flags & ZELK_ARRAY_FLAG_SPARSE) {
    array_log(ZELK_DEBUG_WARNING, "Cannot flatten sparce matrix");
    return FALSE;
  }
  set_packed_1d(arr);
  return TRUE;
}

// Refused while resize is locked, which includes every padded layout set by apply_layout. Memory
// grows to strides[0] after the offset before the new layout is applied.
gboolean zelk_array_set_dims_and_strides(ZelkArray *arr, guint dimno, guint *dims, guint *strides) noexcept
{
  g_return_val_if_fail(arr && dimno, FALSE);
  g_return_val_if_fail(dims && strides, FALSE);
  if (arr->flags & ZELK_ARRAY_FLAG_RESIZE_LOCKED) {
    array_log(ZELK_DEBUG_WARNING, "Array resize is locked");
    return FALSE;
  }
  guint elements = 0;
  if (!validate_layout(G_STRFUNC, arr->ele_size, dimno, dims, strides, &elements) ||
      !_zelk_array_resize(arr, strides[0]))
    return FALSE;
  apply_layout(arr, dimno, dims, strides, elements);
  return TRUE;
}

// Memory only grows. The array becomes packed and one-dimensional regardless of its previous
// shape.
gboolean zelk_array_resize(ZelkArray *arr, guint elements) noexcept
{
  g_return_val_if_fail(arr, FALSE);
  if (arr->flags & ZELK_ARRAY_FLAG_RESIZE_LOCKED) {
    array_log(ZELK_DEBUG_WARNING, "Array resize is locked");
    return FALSE;
  }
  zelk_return_val_if_fail_as(_zelk_array_resize_to_fit(arr, elements), "_zelk_array_resize_to_fit(parr, elements)",
                             FALSE);
  arr->elements = elements;
  arr->flags &= ~ZELK_ARRAY_FLAG_SPARSE;
  set_packed_1d(arr);
  return TRUE;
}

gboolean zelk_array_resize_and_set_dims(ZelkArray *arr, guint dim_no, guint *dims) noexcept
{
  g_return_val_if_fail(arr && dim_no, FALSE);
  g_return_val_if_fail(dims, FALSE);
  // A zero dim gives product 0 and is refused here, before any memory changes.
  const guint64 product = dims_product(dim_no, dims);
  if (product == 0) {
    array_log(ZELK_DEBUG_ERROR, "Dimensions need to be greater then zero");
    return FALSE;
  }
  if (product > G_MAXUINT) {
    log_too_large(__func__, __LINE__, product);
    return FALSE;
  }
  // Resizes to a flat array first, then reshapes. If the reshape fails, the array stays resized
  // and one-dimensional.
  return zelk_array_resize(arr, static_cast<guint>(product)) && zelk_array_set_dims_from_array(arr, dim_no, dims);
}

// apply_layout sets this lock on padded layouts; this function can also set or clear it by hand.
void zelk_array_set_resize_lock(ZelkArray *arr, gboolean lock) noexcept
{
  g_return_if_fail(arr);
  if (lock)
    arr->flags |= ZELK_ARRAY_FLAG_RESIZE_LOCKED;
  else
    arr->flags &= ~ZELK_ARRAY_FLAG_RESIZE_LOCKED;
}

gboolean zelk_array_is_sparse(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, FALSE);
  return (arr->flags & ZELK_ARRAY_FLAG_SPARSE) != 0;
}

// n = 0 with NULL values is allowed: the array is then only re-flattened.
gboolean zelk_array_append_vals(ZelkArray *arr, gconstpointer values, guint n) noexcept
{
  g_return_val_if_fail(arr, FALSE);
  g_return_val_if_fail(values || n == 0, FALSE);
  if (arr->flags & ZELK_ARRAY_FLAG_SPARSE) {
    array_log(ZELK_DEBUG_ERROR, "Cannot append values to sparce array");
    return FALSE;
  }
  const guint64 total = static_cast<guint64>(arr->elements) + n;
  zelk_return_val_if_fail_as(_zelk_array_resize_to_fit(arr, total),
                             "_zelk_array_resize_to_fit(parr, parr->elements + len)", FALSE);
  // The mapping is done after the resize because the resize may have replaced the memory.
  guint8 *data = _zelk_array_mapped_data(arr);
  if (n)
    memcpy(data + arr->offset + static_cast<gsize>(arr->elements) * arr->ele_size, values,
           static_cast<gsize>(n) * arr->ele_size);
  arr->elements = static_cast<guint>(total);
  // Appending always resets the shape to one dimension.
  set_packed_1d(arr);
  return TRUE;
}

gboolean zelk_array_remove_index(ZelkArray *arr, guint index) noexcept
{
  g_return_val_if_fail(arr, FALSE);
  if (arr->flags & ZELK_ARRAY_FLAG_SPARSE) {
    array_log(ZELK_DEBUG_ERROR, "Cannot remove individual values from sparce array");
    return FALSE;
  }
  zelk_return_val_if_fail_as(index < arr->elements, "idx < parr->elements", FALSE);
  // Only reached for packed arrays, so element and the elements after it are contiguous.
  auto *element = static_cast<guint8 *>(_zelk_array_element_at(arr, index));
  g_return_val_if_fail(element, FALSE);
  // The removed element is cleared before the tail overwrites it.
  if (arr->clear_func)
    arr->clear_func(element);
  // Shifts every later element down by one; removing the last element moves zero bytes.
  memmove(element, element + arr->ele_size, static_cast<gsize>(arr->elements - index - 1) * arr->ele_size);
  arr->elements--;
  return TRUE;
}

gpointer zelk_array_get_element_pointer(ZelkArray *arr, guint index) noexcept
{
  g_return_val_if_fail(arr, NULL);
  zelk_return_val_if_fail_as(index < arr->elements, "idx < parr->elements", NULL);
  gpointer element = _zelk_array_element_at(arr, index);
  g_return_val_if_fail(element, NULL);
  return element;
}

gpointer zelk_array_get_nd_element_pointer(ZelkArray *arr, guint pos_arr_no, guint *posarray) noexcept
{
  g_return_val_if_fail(arr, NULL);
  zelk_return_val_if_fail_as(pos_arr_no && pos_arr_no == arr->dim_no, "(pos_arr_no && pos_arr_no == parr->dim_no)",
                             NULL);
  g_return_val_if_fail(posarray, NULL);
  // An index past its dimension would address another element or padding.
  for (guint i = 0; i < pos_arr_no; i++)
    zelk_return_val_if_fail_as(posarray[i] < arr->dims[i], "posarray[i] < parr->dims[i]", NULL);
  guint8 *data = _zelk_array_mapped_data(arr);
  return data ? data + _zelk_array_position_offset(arr, posarray) : nullptr;
}

gpointer zelk_array_get_data(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, NULL);
  return _zelk_array_mapped_data(arr);
}

guint zelk_array_get_elements(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, 0);
  return arr->elements;
}

guint zelk_array_get_element_size(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, 0);
  return arr->ele_size;
}

guint zelk_array_get_nr_dims(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, 0);
  return arr->dim_no;
}

guint zelk_array_get_nth_dim_size(ZelkArray *arr, guint n) noexcept
{
  g_return_val_if_fail(arr && n < arr->dim_no, 0);
  return arr->dims[n];
}

gboolean zelk_array_get_stride(ZelkArray *arr, guint pos, guint *stride) noexcept
{
  zelk_return_val_if_fail_as(arr && pos < arr->dim_no && stride, "arr && pos < parr->dim_no && stride", FALSE);
  *stride = arr->strides[pos];
  return TRUE;
}

guint zelk_array_get_offset(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, 0);
  return arr->offset;
}

// strides[0] is the byte span of the whole layout, padding included, not counting the offset.
guint zelk_array_get_size(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, 0);
  return arr->strides[0];
}

guint zelk_array_get_max_size(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, 0);
  return arr->offset + arr->strides[0];  // layouts are refused when this would not fit
}

ZelkArrayEndianness zelk_array_get_endianness(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, ZELK_ARRAY_LE);
  return arr->endianness;
}

gboolean zelk_array_endianness_matches_host(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, FALSE);
  return arr->endianness == ZELK_ARRAY_LE;
}

// The caller owns the result and releases it with zelk_array_free_info.
gboolean zelk_array_get_info(ZelkArray *arr, ZelkArrayInfo **info) noexcept
{
  g_return_val_if_fail(arr && info, FALSE);
  auto *result = g_new0(ZelkArrayInfo, 1);
  result->dim_no = arr->dim_no;
  result->dims = static_cast<guint *>(g_memdup2(arr->dims, arr->dim_no * sizeof(guint)));
  result->strides = static_cast<guint *>(g_memdup2(arr->strides, arr->dim_no * sizeof(guint)));
  *info = result;
  return TRUE;
}

void zelk_array_free_info(ZelkArrayInfo *info) noexcept
{
  if (!info)
    return;
  g_free(info->dims);
  g_free(info->strides);
  g_free(info);
}

gchar *zelk_array_serialize(ZelkArray *arr) noexcept
{
  g_return_val_if_fail(arr, NULL);
  // The output looks like "Array(2,3): 1, 2, 3, 4, 5, 6": dims first, then the elements in flat
  // order.
  GString *text = g_string_new("Array(");
  for (guint i = 0; i < arr->dim_no; i++)
    g_string_append_printf(text, i ? ",%u" : "%u", arr->dims[i]);
  g_string_append(text, "): ");
  // Only 4- and 8-byte elements are printed as numbers; any other size gets placeholder text after
  // the dims.
  if (arr->ele_size != 4 && arr->ele_size != 8) {
    g_string_append(text, "(Unimplemented ser of data type)");
    return g_string_free(text, FALSE);
  }
  for (guint i = 0; i < arr->elements; i++) {
    gconstpointer element = _zelk_array_element_at(arr, i);
    // Missing data discards the partial text and returns NULL instead of a truncated string.
    if (!element) {
      array_log(ZELK_DEBUG_ERROR, "Failed to get pointer at position %u", i);
      g_string_free(text, TRUE);
      return nullptr;
    }
    if (i)
      g_string_append(text, ", ");
    append_number(text, arr, element);
  }
  return g_string_free(text, FALSE);
}
