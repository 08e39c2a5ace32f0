// Memory blocks: the operations that reach a block's allocator class.
#include "core-private.hpp"

#include <cstring>

#include "zelk/zelk-memory.h"

namespace {

ZELK_DEFINE_MODULE_LOGGER(_zelk_memory_log)
#define memory_log(level, ...) ZELK_MODULE_LOG(_zelk_memory_log, level, __VA_ARGS__)

// The class of a block's allocator; the guard message names the public caller.
ZelkAllocatorClass *check_and_get_class(ZelkMemory *qmem, const gchar *caller)
{
  if (!qmem) {
    // The warning names the public caller rather than this helper, so the report points at the
    // function the application called.
    g_return_if_fail_warning(G_LOG_DOMAIN, caller, "qmem");
    return nullptr;
  }
  if (!qmem->allocator) {
    _zelk_memory_log(ZELK_DEBUG_ERROR, __FILE__, caller, __LINE__, "Detected ZelkMemory with no allocator");
    return nullptr;
  }
  return ZELK_ALLOCATOR_GET_CLASS(qmem->allocator);
}

}  // namespace

void zelk_memory_init(ZelkMemory *qmem, ZelkAllocator *allocator, gsize size) noexcept
{
  g_return_if_fail(qmem && allocator);
  // The block keeps a reference on its allocator. zelk_memory_free drops it after the class free
  // hook has run.
  qmem->allocator = ZELK_ALLOCATOR(g_object_ref(allocator));
  qmem->size = size;
}

ZelkMemory *zelk_memory_new_wrapped(gpointer data, gsize size, ZelkMemoryNotify notify, gpointer user_data) noexcept
{
  g_return_val_if_fail(data, NULL);
  // The header is requested from zelk_allocator_alloc with no allocator and size 0. The caller's
  // buffer and size are then attached, and notify and user_data are stored with it.
  ZelkMemory *mem = zelk_allocator_alloc(nullptr, 0);
  if (!mem)
    return nullptr;
  mem->data = data;
  mem->size = size;
  mem->notify = notify;
  mem->user_data = user_data;
  return mem;
}

gboolean zelk_memory_map_data(ZelkMemory *qmem, gpointer *ptr) noexcept
{
  g_return_val_if_fail(qmem && ptr, FALSE);
  ZelkAllocatorClass *klass = check_and_get_class(qmem, __func__);
  // Without a map hook the result is FALSE and *ptr is left unchanged.
  if (!klass || !klass->map)
    return FALSE;
  *ptr = klass->map(qmem);
  return TRUE;
}

gsize zelk_memory_get_size(ZelkMemory *mem) noexcept
{
  g_return_val_if_fail(mem, 0);
  return mem->size;
}

gboolean zelk_memory_realloc(ZelkMemory *qmem, gsize size) noexcept
{
  ZelkAllocatorClass *klass = check_and_get_class(qmem, __func__);
  if (!klass || !klass->realloc)
    return FALSE;
  // TRUE only means the class hook was called. The hook's own outcome is not reported.
  klass->realloc(qmem, size);
  return TRUE;
}

gboolean zelk_memory_copy(ZelkMemory *qmem, ZelkMemory **copy, gsize size) noexcept
{
  ZelkAllocatorClass *klass = check_and_get_class(qmem, __func__);
  if (!klass)
    return FALSE;
  g_return_val_if_fail(copy, FALSE);
  // A copy needs both hooks, because the class copy can be generic_copy, which maps the source.
  if (!klass->map || !klass->copy)
    return FALSE;
  ZelkMemory *result = klass->copy(qmem, size);
  if (!result)
    return FALSE;
  *copy = result;
  return TRUE;
}

void zelk_memory_free(ZelkMemory *qmem) noexcept
{
  ZelkAllocatorClass *klass = check_and_get_class(qmem, __func__);
  if (!klass)
    return;
  ZelkAllocator *allocator = qmem->allocator;  // the header may be gone after free
  if (klass->free)
    klass->free(qmem);
  // Drops the reference taken in zelk_memory_init, using the pointer saved before the hook ran.
  g_object_unref(allocator);
}

ZelkMemory *generic_copy(ZelkMemory *qmem, gsize size) noexcept
{
  if (!qmem || !qmem->allocator) {
    memory_log(ZELK_DEBUG_ERROR, "Detected ZelkMemory with no allocator");
    return nullptr;
  }
  // size 0 means the whole source block.
  if (size == 0)
    size = qmem->size;
  // The copy comes from the source's allocator. Only the smaller of the two sizes is copied: a
  // 100-byte source with size 40 yields 40 bytes, and with size 0 yields all 100.
  ZelkMemory *copy = zelk_allocator_alloc(qmem->allocator, size);
  if (!copy) {
    memory_log(ZELK_DEBUG_DEBUG, "Fallback copy only works with allocators that implement the alloc function");
    return nullptr;
  }
  gpointer src = nullptr;
  gpointer dst = nullptr;
  if (!zelk_memory_map_data(qmem, &src)) {
    memory_log(ZELK_DEBUG_ERROR, "Failed to map data for source");
    // The new block is freed on either mapping failure, so a failed copy leaves nothing allocated.
    zelk_memory_free(copy);
    return nullptr;
  }
  if (!zelk_memory_map_data(copy, &dst)) {
    memory_log(ZELK_DEBUG_ERROR, "Failed to map data for destination");
    zelk_memory_free(copy);
    return nullptr;
  }
  memcpy(dst, src, MIN(copy->size, qmem->size));
  return copy;
}
