// GValue types: the "zelkmemchunk" fundamental type and the ZelkArray accessors.
#include "core-private.hpp"

#include <gobject/gvaluecollector.h>

#include "zelk/zelk-value.h"

// This stays G_TYPE_INVALID until _zelk_value_init registers the type, and zelk_mem_chunk_get_type
// returns it as it stands.
GType _zelk_mem_chunk_type = G_TYPE_INVALID;

namespace {

// data[0] holds the size, data[1] the borrowed pointer.
void chunk_init(GValue *value)
{
  value->data[0].v_uint64 = 0;
  value->data[1].v_pointer = nullptr;
}

void chunk_copy(const GValue *src, GValue *dest)
{
  // Only the size and the pointer are copied, so both values refer to the same memory; with no
  // free function in the table, neither value releases it.
  dest->data[0].v_uint64 = src->data[0].v_uint64;
  dest->data[1].v_pointer = src->data[1].v_pointer;
}

gchar *chunk_collect(GValue *value, guint n_collect_values, GTypeCValue *collect_values, guint)
{
  // This matches the "lp" collect format: a long for the size, then the pointer, as passed through
  // varargs.
  if (n_collect_values != 2)
    return g_strdup_printf("`%s' Expects 2 collect values", G_VALUE_TYPE_NAME(value));
  value->data[0].v_uint64 = static_cast<guint64>(collect_values[0].v_long);
  value->data[1].v_pointer = collect_values[1].v_pointer;
  return nullptr;
}

gchar *chunk_lcopy(const GValue *value, guint, GTypeCValue *collect_values, guint)
{
  // The "pp" lcopy format supplies two locations: one for a gsize size and one for a gpointer.
  auto *size = static_cast<gsize *>(collect_values[0].v_pointer);
  auto *ptr = static_cast<gpointer *>(collect_values[1].v_pointer);
  if (!size)
    return g_strdup_printf("size value location for `%s' passed as NULL", G_VALUE_TYPE_NAME(value));
  if (!ptr)
    return g_strdup_printf("pointer location for `%s' passed as NULL", G_VALUE_TYPE_NAME(value));
  *size = value->data[0].v_uint64;
  *ptr = value->data[1].v_pointer;
  return nullptr;
}

// Entries follow GTypeValueTable order: init, free, copy, peek_pointer, then the collect format
// and function, then the lcopy format and function; free and peek_pointer are absent.
const GTypeValueTable chunk_value_table = {
    chunk_init, nullptr, chunk_copy, nullptr, "lp", chunk_collect, "pp", chunk_lcopy,
};

}  // namespace

void _zelk_value_init() noexcept
{
  // A call after the type is registered returns at once.
  if (_zelk_mem_chunk_type != G_TYPE_INVALID)
    return;
  GTypeInfo info = {};
  info.value_table = &chunk_value_table;
  const GTypeFundamentalInfo finfo = {GTypeFundamentalFlags(0)};
  // Registration takes the next free fundamental id; the table above gives the type its storage
  // and varargs handling.
  _zelk_mem_chunk_type =
      g_type_register_fundamental(g_type_fundamental_next(), "zelkmemchunk", &info, &finfo, GTypeFlags(0));
}

GType zelk_mem_chunk_get_type(void) noexcept
{
  return _zelk_mem_chunk_type;
}

void zelk_value_set_mem_chunk(GValue *val, gsize size, gpointer ptr) noexcept
{
  g_return_if_fail(G_IS_VALUE(val));
  g_return_if_fail(G_VALUE_TYPE(val) == ZELK_TYPE_MEMORY_CHUNK);
  val->data[0].v_uint64 = size;
  val->data[1].v_pointer = ptr;
}

gsize zelk_value_get_mem_chunk_size(const GValue *val) noexcept
{
  g_return_val_if_fail(G_IS_VALUE(val), 0);
  g_return_val_if_fail(G_VALUE_TYPE(val) == ZELK_TYPE_MEMORY_CHUNK, 0);
  return val->data[0].v_uint64;
}

gpointer zelk_value_get_mem_chunk_ptr(const GValue *val) noexcept
{
  g_return_val_if_fail(G_IS_VALUE(val), NULL);
  g_return_val_if_fail(G_VALUE_TYPE(val) == ZELK_TYPE_MEMORY_CHUNK, NULL);
  return val->data[1].v_pointer;
}

ZelkArray *zelk_value_get_zelk_array(const GValue *val) noexcept
{
  g_return_val_if_fail(G_IS_VALUE(val), NULL);
  g_return_val_if_fail(G_VALUE_TYPE(val) == ZELK_TYPE_ARRAY, NULL);
  // g_value_get_boxed hands back the stored array without a copy, whereas the dup variant below
  // returns a copy from the boxed type's copy function.
  return static_cast<ZelkArray *>(g_value_get_boxed(val));
}

ZelkArray *zelk_value_dup_zelk_array(const GValue *val) noexcept
{
  g_return_val_if_fail(G_IS_VALUE(val), NULL);
  g_return_val_if_fail(G_VALUE_TYPE(val) == ZELK_TYPE_ARRAY, NULL);
  return static_cast<ZelkArray *>(g_value_dup_boxed(val));
}

void zelk_value_set_zelk_array(GValue *val, ZelkArray *arr) noexcept
{
  g_return_if_fail(G_IS_VALUE(val));
  g_return_if_fail(G_VALUE_TYPE(val) == ZELK_TYPE_ARRAY);
  g_return_if_fail(arr != NULL);
  // g_value_set_boxed stores a copy made by the boxed type, so the caller keeps its own array.
  g_value_set_boxed(val, arr);
}
