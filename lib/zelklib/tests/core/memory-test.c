/* Allocators, the registry and memory blocks. */
#include <string.h>

#include <zelk/zelk-memory.h>

#include "ztest.h"

/* Looks up an allocator by its registered name and fails the case if it is missing; callers drop
   the returned reference with g_object_unref. */
static ZelkAllocator *
named (const char *name)
{
  ZelkAllocator *allocator = NULL;
  ZT_CHECK (zelk_allocator_get (name, &allocator));
  return allocator;
}

static void
registry_lookups (void)
{
  ZelkAllocator *deflt = zelk_allocator_get_default ();
  /* The slice allocator is the default, and looking it up by name returns that same object. */
  ZelkAllocator *slice = named ("ZelkSliceAllocator");
  ZelkAllocator *malloc_alloc = named ("ZelkMallocAllocator");
  ZT_EQ_STR (G_OBJECT_TYPE_NAME (deflt), "ZelkSliceAllocator");
  ZT_EQ_PTR (slice, deflt);
  ZT_EQ_STR (G_OBJECT_TYPE_NAME (malloc_alloc), "ZelkMallocAllocator");
  ZT_CHECK (G_TYPE_IS_ABSTRACT (ZELK_TYPE_ALLOCATOR));
  ZT_EQ_STR (g_type_name (ZELK_TYPE_ALLOCATOR), "ZelkAllocator");

  /* A NULL or unknown name falls back to the default, which still carries a reference to drop. */
  const char *names[] = { NULL, "NoSuchAllocator" };
  for (gsize i = 0; i < G_N_ELEMENTS (names); i++) {
    ZelkAllocator *a = zelk_allocator_try_get (names[i]);
    ZT_EQ_PTR (a, deflt);
    g_object_unref (a);
  }
  /* The non-NULL marker shows that a failed lookup leaves the output untouched. */
  ZelkAllocator *untouched = (ZelkAllocator *) 0x1;
  ZT_CHECK (!zelk_allocator_get ("NoSuchAllocator", &untouched));
  ZT_EQ_PTR (untouched, (ZelkAllocator *) 0x1);

  /* A registered name replaces the entry and takes over the caller's reference. */
  ZT_CHECK (zelk_allocator_register ("my-allocator", g_object_ref (malloc_alloc)));
  ZelkAllocator *mine = zelk_allocator_try_get ("my-allocator");
  ZT_EQ_PTR (mine, malloc_alloc);
  g_object_unref (mine);

  /* Each lookup above added a reference, so each one is dropped once. */
  g_object_unref (deflt);
  g_object_unref (slice);
  g_object_unref (malloc_alloc);
}

static void
registry_guards (void)
{
  ZelkAllocator *a = zelk_allocator_get_default ();
  /* Each NULL argument is refused with its own critical, in call order. */
  ZT_CHECK (!zelk_allocator_register (NULL, a));
  ZT_CHECK (!zelk_allocator_register ("x", NULL));
  ZT_CHECK (!zelk_allocator_get (NULL, &a));
  ZT_CHECK (!zelk_allocator_get ("x", NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_allocator_register: assertion 'name && allocator' failed\n"
                  "CRITICAL zelk_allocator_register: assertion 'name && allocator' failed\n"
                  "CRITICAL zelk_allocator_get: assertion 'name && allocator' failed\n"
                  "CRITICAL zelk_allocator_get: assertion 'name && allocator' failed\n");
  g_object_unref (a);
}

/* Writes byte i as (i * 7 + 1) mod 256, so neighbouring bytes always differ and a shifted copy
   fails holds_pattern. For example, i = 37 gives 260, which is stored as 4. */
static void
fill (ZelkMemory *mem, gsize n)
{
  gpointer data = NULL;
  ZT_CHECK (zelk_memory_map_data (mem, &data));
  for (gsize i = 0; i < n; i++)
    ((guint8 *) data)[i] = (guint8) (i * 7 + 1);
}

static gboolean
holds_pattern (ZelkMemory *mem, gsize n)
{
  gpointer data = NULL;
  if (!zelk_memory_map_data (mem, &data))
    return FALSE;
  /* Also returns FALSE when the block cannot be mapped. */
  for (gsize i = 0; i < n; i++)
    if (((guint8 *) data)[i] != (guint8) (i * 7 + 1))
      return FALSE;
  return TRUE;
}

static void
copy_sizes (void)
{
  /* Each row gives the requested copy size, the expected size and how many pattern bytes must
     match. A size of 0 copies the whole 24-byte block, 10 keeps 10 bytes, and 100 gives a 100-byte
     copy whose first 24 bytes came from the source. */
  static const struct {
    gsize copy_size, expected_size, compared;
  } rows[] = { { 0, 24, 24 }, { 10, 10, 10 }, { 100, 100, 24 } };
  const char *allocators[] = { "ZelkSliceAllocator", "ZelkMallocAllocator" };
  for (gsize a = 0; a < G_N_ELEMENTS (allocators); a++) {
    ZelkAllocator *allocator = named (allocators[a]);
    for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
      ZelkMemory *src = zelk_allocator_alloc (allocator, 24);
      ZelkMemory *copy = NULL;
      fill (src, 24);
      ZT_CHECK (zelk_memory_copy (src, &copy, rows[i].copy_size));
      ZT_EQ_UINT (zelk_memory_get_size (copy), rows[i].expected_size);
      /* The copy is made with the source block's allocator. */
      ZT_EQ_PTR (copy->allocator, allocator);
      ZT_CHECK (holds_pattern (copy, rows[i].compared));
      zelk_memory_free (copy);
      zelk_memory_free (src);
    }
    g_object_unref (allocator);
  }
}

static void
slice_blocks (void)
{
  /* A NULL allocator uses the default slice allocator. Its block holds the ZelkMemory header with
     the data right after it, so block_size counts the header plus the requested size, and 0 bytes
     gives the header alone. */
  ZelkMemory *empty = zelk_allocator_alloc (NULL, 0);
  gpointer data = NULL;
  ZT_CHECK (zelk_memory_map_data (empty, &data));
  ZT_EQ_PTR (data, (guint8 *) empty + sizeof (ZelkMemory));
  ZT_EQ_UINT (empty->block_size, sizeof (ZelkMemory));
  ZT_EQ_PTR (empty->notify, NULL);
  zelk_memory_free (empty);

  ZelkMemory *mem = zelk_allocator_alloc (NULL, 32);
  ZT_EQ_UINT (mem->block_size, sizeof (ZelkMemory) + 32);
  fill (mem, 32);
  /* Slice blocks cannot grow: realloc fails and leaves both size and content as they were. */
  ZT_CHECK (!zelk_memory_realloc (mem, 64));
  ZT_EQ_UINT (zelk_memory_get_size (mem), 32);
  ZT_CHECK (holds_pattern (mem, 32));
  zelk_memory_free (mem);
}

static void
malloc_realloc_keeps_handle (void)
{
  ZelkAllocator *allocator = named ("ZelkMallocAllocator");
  ZelkMemory *mem = zelk_allocator_alloc (allocator, 16);
  fill (mem, 16);
  static const gsize sizes[] = { 12, 4096, 100000, 8 };
  /* kept counts the leading bytes still holding the pattern. The first realloc shrinks 16 to 12,
     later growth fills the new bytes with 0xAB, and the last shrink to 8 lowers kept to 8. */
  gsize kept = 12;
  for (gsize i = 0; i < G_N_ELEMENTS (sizes); i++) {
    /* The same handle is resized each time; mem is never replaced. */
    ZT_CHECK (zelk_memory_realloc (mem, sizes[i]));
    ZT_EQ_UINT (zelk_memory_get_size (mem), sizes[i]);
    ZT_CHECK (holds_pattern (mem, MIN (kept, sizes[i])));
    /* The whole new size is usable. */
    gpointer data = NULL;
    ZT_CHECK (zelk_memory_map_data (mem, &data));
    memset ((guint8 *) data + MIN (kept, sizes[i]), 0xAB, sizes[i] - MIN (kept, sizes[i]));
    kept = MIN (kept, sizes[i]);
  }
  zelk_memory_free (mem);
  g_object_unref (allocator);
}

typedef struct {
  int calls;
  gpointer user_data;
  gsize size_seen;
} NotifyLog;

static NotifyLog notify_log;

static void
on_free (gpointer user_data, ZelkMemory *memory)
{
  notify_log.calls++;
  notify_log.user_data = user_data;
  notify_log.size_seen = zelk_memory_get_size (memory);
}

static void
wrapped_blocks (void)
{
  /* A static buffer that the block wraps but does not own. */
  static guint8 payload[40] = { 1, 2, 3 };
  notify_log = (NotifyLog) { 0 };
  ZelkMemory *mem = zelk_memory_new_wrapped (payload, sizeof payload, on_free, &notify_log);
  gpointer data = NULL;
  ZT_CHECK (zelk_memory_map_data (mem, &data));
  ZT_EQ_PTR (data, payload);
  ZT_EQ_UINT (zelk_memory_get_size (mem), 40);
  /* A wrapped block allocates only the header; the data stays in payload. */
  ZT_EQ_UINT (mem->block_size, sizeof (ZelkMemory));
  zelk_memory_free (mem);
  /* Freeing calls the notify function once with its user data, and the block's size is still
     readable inside it. */
  ZT_EQ_INT (notify_log.calls, 1);
  ZT_EQ_PTR (notify_log.user_data, &notify_log);
  ZT_EQ_UINT (notify_log.size_seen, 40);
  /* The payload itself is neither freed nor overwritten. */
  ZT_EQ_INT (payload[2], 3);

  ZT_EQ_PTR (zelk_memory_new_wrapped (NULL, 4, NULL, NULL), NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_memory_new_wrapped: assertion 'data' failed\n");
}

static void
block_guards (void)
{
  gpointer data = NULL;
  ZelkMemory *copy = NULL;
  /* A zeroed ZelkMemory has no allocator; mapping and copying it log an ERROR and fail. */
  ZelkMemory orphan = { 0 };
  ZT_EQ_UINT (zelk_memory_get_size (NULL), 0);
  ZT_CHECK (!zelk_memory_map_data (NULL, &data));
  ZT_CHECK (!zelk_memory_realloc (NULL, 4));
  ZT_CHECK (!zelk_memory_copy (NULL, &copy, 0));
  zelk_memory_free (NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_memory_get_size: assertion 'mem' failed\n"
                  "CRITICAL zelk_memory_map_data: assertion 'qmem && ptr' failed\n"
                  "CRITICAL zelk_memory_realloc: assertion 'qmem' failed\n"
                  "CRITICAL zelk_memory_copy: assertion 'qmem' failed\n"
                  "CRITICAL zelk_memory_free: assertion 'qmem' failed\n");

  ZelkMemory *mem = zelk_allocator_alloc (NULL, 8);
  /* A NULL output pointer for the copy is refused. */
  ZT_CHECK (!zelk_memory_copy (mem, NULL, 0));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_memory_copy: assertion 'copy' failed\n");
  zelk_memory_free (mem);

  zt_debug_begin ();
  ZT_CHECK (!zelk_memory_map_data (&orphan, &data));
  ZT_CHECK (!zelk_memory_copy (&orphan, &copy, 0));
  ZT_EQ_PTR (generic_copy (&orphan, 0), NULL);
  gchar *text = zt_debug_end ();
  ZT_EQ_STR (text, "ERROR zelk_memory_map_data: Detected ZelkMemory with no allocator\n"
                   "ERROR zelk_memory_copy: Detected ZelkMemory with no allocator\n"
                   "ERROR generic_copy: Detected ZelkMemory with no allocator\n");
  g_free (text);
  /* The failed copies never wrote the output pointer. */
  ZT_EQ_PTR (copy, NULL);
}

/* An allocator class that can map blocks but not make them. */
typedef struct {
  /* Neither the instance nor the class adds fields; only the class's map pointer is set. */
  ZelkAllocator parent;
} MapOnly;
typedef struct {
  ZelkAllocatorClass parent;
} MapOnlyClass;

static gpointer
map_only_map (ZelkMemory *mem)
{
  return mem->data;
}

static void
map_only_class_init (gpointer klass, gpointer data)
{
  (void) data;
  ((ZelkAllocatorClass *) klass)->map = map_only_map;
}

static void
copy_needs_alloc (void)
{
  /* Registers a subclass of the abstract allocator type whose class init sets only map, so
     allocating from it gives NULL. */
  GType type = g_type_register_static_simple (ZELK_TYPE_ALLOCATOR, "TestMapOnly", sizeof (MapOnlyClass),
                                              map_only_class_init, sizeof (MapOnly), NULL, 0);
  ZelkAllocator *allocator = g_object_new (type, NULL);
  ZT_EQ_PTR (zelk_allocator_alloc (allocator, 8), NULL);

  guint8 bytes[8] = { 0 };
  ZelkMemory mem = { 0 };
  /* The block is set up by hand around a stack array, because this allocator cannot make one. */
  zelk_memory_init (&mem, allocator, sizeof bytes);
  mem.data = bytes;
  ZelkMemory *copy = NULL;
  zt_debug_begin ();
  /* The copy goes through generic_copy, which needs an alloc function and fails with a debug
     message. */
  ZT_CHECK (!zelk_memory_copy (&mem, &copy, 0));
  gchar *text = zt_debug_end ();
  ZT_EQ_STR (text, "DEBUG generic_copy: Fallback copy only works with allocators that "
                   "implement the alloc function\n");
  g_free (text);
  /* Realloc fails for this allocator as well. */
  ZT_CHECK (!zelk_memory_realloc (&mem, 16));
  /* zelk_memory_init took a reference to the allocator. It is dropped here because this stack
     block never goes through zelk_memory_free. */
  g_object_unref (mem.allocator);

  /* A NULL block is refused with a critical. */
  zelk_memory_init (NULL, allocator, 0);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_memory_init: assertion 'qmem && allocator' failed\n");
  g_object_unref (allocator);
}

const ZtCase zt_cases[] = {
  { "Allocators", "RegistryLookups", registry_lookups },
  { "Allocators", "RegistryGuards", registry_guards },
  { "Allocators", "CopySizes", copy_sizes },
  { "Allocators", "SliceBlocks", slice_blocks },
  { "Allocators", "MallocReallocKeepsHandle", malloc_realloc_keeps_handle },
  { "Allocators", "WrappedBlocks", wrapped_blocks },
  { "Allocators", "BlockGuards", block_guards },
  { "Allocators", "CopyNeedsAlloc", copy_needs_alloc },
  { NULL, NULL, NULL },
};
