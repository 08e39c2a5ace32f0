/* Allocators and the memory blocks they own. */
#ifndef ZELK_MEMORY_H
#define ZELK_MEMORY_H

#include <glib-object.h>
#include <zelk/zelk-macros.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

typedef struct _ZelkMemory ZelkMemory;
typedef struct _ZelkAllocator ZelkAllocator;
typedef struct _ZelkAllocatorClass ZelkAllocatorClass;

/* Receives the user_data stored in the block together with the block itself. */
typedef void (*ZelkMemoryNotify) (gpointer user_data, ZelkMemory *memory);

/* Header of every block; an allocator's data follows it in the same allocation. */
struct _ZelkMemory {
  /* Selects the class whose alloc, free, realloc, map and copy operations act on this block. */
  ZelkAllocator *allocator;
  gsize size;
  gsize block_size;
  /* Points at the block's bytes; for a block from an allocator they follow this header in the same
     allocation. */
  gpointer data;
  /* zelk_memory_new_wrapped takes data, notify and user_data, matching these fields for memory the
     caller supplies. */
  gpointer user_data;
  ZelkMemoryNotify notify;
};

struct _ZelkAllocator {
  GObject parent_instance;
};

/* The operations of an allocator: only alloc receives the allocator, and the others receive a
   block and find its allocator through the block's allocator field. */
struct _ZelkAllocatorClass {
  GObjectClass parent_class;
  ZelkMemory *(*alloc) (ZelkAllocator *allocator, gsize size);
  void (*free) (ZelkMemory *memory);
  gboolean (*realloc) (ZelkMemory *memory, gsize size);
  gpointer (*map) (ZelkMemory *memory);
  ZelkMemory *(*copy) (ZelkMemory *memory, gsize size);
};

#define ZELK_TYPE_ALLOCATOR (zelk_allocator_get_type ())
#define ZELK_ALLOCATOR(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), ZELK_TYPE_ALLOCATOR, ZelkAllocator))
#define ZELK_IS_ALLOCATOR(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), ZELK_TYPE_ALLOCATOR))
/* Gives an instance's class structure, and so the operation table that a call on that allocator
   goes through. */
#define ZELK_ALLOCATOR_GET_CLASS(obj)                                                              \
  (G_TYPE_INSTANCE_GET_CLASS ((obj), ZELK_TYPE_ALLOCATOR, ZelkAllocatorClass))

GType zelk_allocator_get_type (void) ZELK_NOEXCEPT;

gboolean zelk_allocator_register (const gchar *name, ZelkAllocator *allocator) ZELK_NOEXCEPT;
gboolean zelk_allocator_get (const gchar *name, ZelkAllocator **allocator) ZELK_NOEXCEPT;
ZelkAllocator *zelk_allocator_get_default (void) ZELK_NOEXCEPT;
ZelkAllocator *zelk_allocator_try_get (const gchar *name) ZELK_NOEXCEPT;
ZelkMemory *zelk_allocator_alloc (ZelkAllocator *allocator, gsize size) ZELK_NOEXCEPT;

/* Fills a block header with its allocator and size; the parameters match those fields. */
void zelk_memory_init (ZelkMemory *memory, ZelkAllocator *allocator, gsize size) ZELK_NOEXCEPT;
ZelkMemory *zelk_memory_new_wrapped (gpointer data, gsize size, ZelkMemoryNotify notify,
                                     gpointer user_data) ZELK_NOEXCEPT;
gboolean zelk_memory_map_data (ZelkMemory *memory, gpointer *data) ZELK_NOEXCEPT;
gsize zelk_memory_get_size (ZelkMemory *memory) ZELK_NOEXCEPT;
gboolean zelk_memory_realloc (ZelkMemory *memory, gsize size) ZELK_NOEXCEPT;
gboolean zelk_memory_copy (ZelkMemory *memory, ZelkMemory **copy, gsize size) ZELK_NOEXCEPT;
void zelk_memory_free (ZelkMemory *memory) ZELK_NOEXCEPT;

/* The default copy operation of allocator classes. */
ZelkMemory *generic_copy (ZelkMemory *memory, gsize size) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_MEMORY_H */
