// The allocator classes and the process-wide registry of allocators by name.
#include "core-private.hpp"

#include <cstring>

#include "zelk/zelk-memory.h"

namespace {

// Name to allocator; keys are not copied, so a registered name must outlive its entry, while each
// value is an owned reference, unreffed when replaced or when the table is destroyed.
GHashTable *registry;
ZelkAllocator *default_allocator;  // the library's own reference, kept for good

// Neither subclass adds fields; their behaviour comes only from the class slots their class_init
// fills.
struct ZelkSliceAllocator {
  ZelkAllocator parent_instance;
};
struct ZelkSliceAllocatorClass {
  ZelkAllocatorClass parent_class;
};
struct ZelkMallocAllocator {
  ZelkAllocator parent_instance;
};
struct ZelkMallocAllocatorClass {
  ZelkAllocatorClass parent_class;
};

void zelk_allocator_class_init(gpointer klass, gpointer)
{
  // Set on the abstract base so both subclasses inherit the same copy slot.
  static_cast<ZelkAllocatorClass *>(klass)->copy = generic_copy;
}

// Header and data in one allocation; the data starts right after the header.
ZelkMemory *init_block(ZelkAllocator *allocator, gpointer block, gsize size)
{
  auto *mem = static_cast<ZelkMemory *>(block);
  zelk_memory_init(mem, allocator, size);
  // slice_free must hand g_slice_free1 the exact allocation size, and malloc_realloc reads the
  // inline capacity back from it.
  mem->block_size = sizeof(ZelkMemory) + size;
  mem->notify = nullptr;
  // The address just past the header; data_is_inline compares against this same address.
  mem->data = mem + 1;
  return mem;
}

gpointer block_data(ZelkMemory *mem)
{
  return mem->data;
}

void notify_free(ZelkMemory *mem)
{
  // Runs before any memory is released, so the callback still sees a valid block.
  if (mem->notify)
    mem->notify(mem->user_data, mem);
}

ZelkMemory *slice_alloc(ZelkAllocator *allocator, gsize size)
{
  return init_block(allocator, g_slice_alloc(sizeof(ZelkMemory) + size), size);
}

void slice_free(ZelkMemory *mem)
{
  notify_free(mem);
  g_slice_free1(mem->block_size, mem);
}

ZelkMemory *malloc_alloc(ZelkAllocator *allocator, gsize size)
{
  return init_block(allocator, g_malloc(sizeof(ZelkMemory) + size), size);
}

bool data_is_inline(const ZelkMemory *mem)
{
  return mem->data == mem + 1;
}

// The handle must stay where it is, so a block that outgrows its own allocation moves
// its data to a separate one; later resizes reallocate that one.
gboolean malloc_realloc(ZelkMemory *mem, gsize size)
{
  if (data_is_inline(mem)) {
    // Inline capacity stays fixed: a 100-byte block shrunk to 80 and regrown to 100 stays inline,
    // but growing to 120 copies the current 80 bytes into a new 120-byte buffer.
    if (size > mem->block_size - sizeof(ZelkMemory)) {
      gpointer data = g_malloc(size);
      memcpy(data, mem->data, MIN(size, mem->size));
      mem->data = data;
    }
  } else {
    // MAX keeps data non-NULL at size 0, since g_realloc with 0 frees and returns NULL.
    mem->data = g_realloc(mem->data, MAX(size, 1));
  }
  mem->size = size;
  // g_malloc and g_realloc abort rather than return NULL, so there is no failure path.
  return TRUE;
}

void malloc_free(ZelkMemory *mem)
{
  notify_free(mem);
  // A moved-out data buffer is a separate allocation and must be freed before the header.
  if (!data_is_inline(mem))
    g_free(mem->data);
  g_free(mem);
}

// No realloc slot is set here, so slice blocks are not resized through this class.
void slice_class_init(gpointer klass, gpointer)
{
  auto *k = static_cast<ZelkAllocatorClass *>(klass);
  k->alloc = slice_alloc;
  k->free = slice_free;
  k->map = block_data;
}

void malloc_class_init(gpointer klass, gpointer)
{
  auto *k = static_cast<ZelkAllocatorClass *>(klass);
  k->alloc = malloc_alloc;
  k->free = malloc_free;
  k->realloc = malloc_realloc;
  k->map = block_data;
}

// Registers the type once, thread-safely, and returns it.
GType register_once(gsize *type_id, GType parent, const gchar *name, gsize class_size, GClassInitFunc class_init,
                    gsize instance_size, GTypeFlags flags)
{
  // The first caller registers while concurrent callers wait; type_id stays 0 until registration
  // finishes.
  if (g_once_init_enter(type_id))
    g_once_init_leave(type_id, g_type_register_static_simple(parent, g_intern_static_string(name),
                                                             static_cast<guint>(class_size), class_init,
                                                             static_cast<guint>(instance_size), nullptr, flags));
  return *type_id;
}

GType slice_allocator_get_type()
{
  static gsize type_id;
  return register_once(&type_id, ZELK_TYPE_ALLOCATOR, "ZelkSliceAllocator", sizeof(ZelkSliceAllocatorClass),
                       slice_class_init, sizeof(ZelkSliceAllocator), GTypeFlags(0));
}

GType malloc_allocator_get_type()
{
  static gsize type_id;
  return register_once(&type_id, ZELK_TYPE_ALLOCATOR, "ZelkMallocAllocator", sizeof(ZelkMallocAllocatorClass),
                       malloc_class_init, sizeof(ZelkMallocAllocator), GTypeFlags(0));
}

}  // namespace

GType zelk_allocator_get_type(void) noexcept
{
  static gsize type_id;
  return register_once(&type_id, G_TYPE_OBJECT, "ZelkAllocator", sizeof(ZelkAllocatorClass), zelk_allocator_class_init,
                       sizeof(ZelkAllocator), G_TYPE_FLAG_ABSTRACT);
}

void _zelk_allocator_init() noexcept
{
  registry = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_object_unref);
  // The default survives finalize and re-init: the registry gets its own second reference below,
  // so destroying the table leaves this one alive.
  if (!default_allocator)
    default_allocator = ZELK_ALLOCATOR(g_object_new(slice_allocator_get_type(), nullptr));
  zelk_allocator_register("ZelkSliceAllocator", ZELK_ALLOCATOR(g_object_ref(default_allocator)));
  zelk_allocator_register("ZelkMallocAllocator", ZELK_ALLOCATOR(g_object_new(malloc_allocator_get_type(), nullptr)));
}

void _zelk_allocator_finalize() noexcept
{
  g_clear_pointer(&registry, g_hash_table_destroy);
}

// Consumes the caller's reference in every case: it is dropped when no registry exists, and a
// value already under that name is unreffed by the replace.
gboolean zelk_allocator_register(const gchar *name, ZelkAllocator *allocator) noexcept
{
  g_return_val_if_fail(name && allocator, FALSE);
  if (!registry) {
    g_object_unref(allocator);
    return FALSE;
  }
  g_hash_table_replace(registry, const_cast<gchar *>(name), allocator);
  return TRUE;
}

// On success the caller owns a new reference; on failure *allocator is left untouched.
gboolean zelk_allocator_get(const gchar *name, ZelkAllocator **allocator) noexcept
{
  g_return_val_if_fail(name && allocator, FALSE);
  gpointer found = registry ? g_hash_table_lookup(registry, name) : nullptr;
  if (!found)
    return FALSE;
  *allocator = ZELK_ALLOCATOR(g_object_ref(found));
  return TRUE;
}

ZelkAllocator *zelk_allocator_get_default(void) noexcept
{
  return default_allocator ? ZELK_ALLOCATOR(g_object_ref(default_allocator)) : nullptr;
}

// A NULL or unknown name falls back to the default, so the result is a new reference, or NULL only
// before init.
ZelkAllocator *zelk_allocator_try_get(const gchar *name) noexcept
{
  ZelkAllocator *allocator = nullptr;
  if (name && zelk_allocator_get(name, &allocator))
    return allocator;
  return zelk_allocator_get_default();
}

ZelkMemory *zelk_allocator_alloc(ZelkAllocator *allocator, gsize size) noexcept
{
  // The default is used without taking a reference, so nothing extra is owned here.
  if (!allocator)
    allocator = default_allocator;
  g_return_val_if_fail(ZELK_IS_ALLOCATOR(allocator), NULL);
  ZelkAllocatorClass *klass = ZELK_ALLOCATOR_GET_CLASS(allocator);
  // NULL when the instance's class leaves alloc unset.
  return klass->alloc ? klass->alloc(allocator, size) : nullptr;
}
