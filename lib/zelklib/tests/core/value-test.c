/* The generic iterator and the GValue types of the core library. */
#include <gobject/gvaluecollector.h>

#include <zelk/zelk-iterator.h>
#include <zelk/zelk-value.h>

#include "ztest.h"

/* Counts calls to count_next across one iteration; reset to 0 before each use, since the item
   handed out is this count. */
static int next_calls;

/* Stores the call count as the item and returns ITEM while it is below 3: calls one and two give
   items 1 and 2 with ITEM, call three gives item 3 with END. */
static ZelkIteratorResult
count_next (ZelkIterator *itor, GValue *item)
{
  (void) itor;
  next_calls++;
  g_value_set_pointer (item, GINT_TO_POINTER (next_calls));
  return next_calls < 3 ? ZELK_ITERATOR_ITEM : ZELK_ITERATOR_END;
}

/* ZelkIterator comes first so the pointer from zelk_iterator_new can be cast to this struct;
   passing sizeof (CountingIterator) as the size makes room for freed. */
typedef struct {
  ZelkIterator parent;
  /* Set after creation, since zelk_iterator_new takes no argument for it. */
  int *freed;
} CountingIterator;

/* Free callback: raising the caller's counter lets the test see that it ran exactly once. */
static void
count_free (ZelkIterator *itor)
{
  (*((CountingIterator *) itor)->freed)++;
}

static void
iterator_protocol (void)
{
  /* Each call breaks one precondition (a size one byte short, an invalid item type, no next
     callback) and must return NULL; the three CRITICALs are checked in this order below. */
  ZT_EQ_PTR (zelk_iterator_new (sizeof (ZelkIterator) - 1, G_TYPE_POINTER, count_next, NULL), NULL);
  ZT_EQ_PTR (zelk_iterator_new (sizeof (ZelkIterator), G_TYPE_INVALID, count_next, NULL), NULL);
  ZT_EQ_PTR (zelk_iterator_new (sizeof (ZelkIterator), G_TYPE_POINTER, NULL, NULL), NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_iterator_new: assertion 'iteratorsize >= sizeof(ZelkIterator)' failed\n"
                  "CRITICAL zelk_iterator_new: assertion 'itemtype != G_TYPE_INVALID' failed\n"
                  "CRITICAL zelk_iterator_new: assertion 'next != NULL' failed\n");

  ZelkIterator *plain = zelk_iterator_new (sizeof (ZelkIterator), G_TYPE_POINTER, count_next, NULL);
  /* The requested size is kept in the iterator. */
  ZT_EQ_UINT (plain->size, sizeof (ZelkIterator));
  zelk_iterator_free (plain);
  zelk_iterator_free (NULL);

  int freed = 0;
  next_calls = 0;
  ZelkIterator *itor = zelk_iterator_new (sizeof (CountingIterator), G_TYPE_POINTER, count_next, count_free);
  ((CountingIterator *) itor)->freed = &freed;
  GValue item = G_VALUE_INIT; /* zero-filled: the first step gives it the item type */
  ZT_EQ_INT (zelk_iterator_next (itor, &item), ZELK_ITERATOR_ITEM);
  ZT_CHECK (G_VALUE_HOLDS_POINTER (&item));
  ZT_EQ_PTR (g_value_get_pointer (&item), GINT_TO_POINTER (1));

  GValue text = G_VALUE_INIT;
  g_value_init (&text, G_TYPE_STRING);
  /* A value already initialised to a type other than the item type is refused before the callback
     runs, so next_calls stays at 1. */
  ZT_EQ_INT (zelk_iterator_next (itor, &text), ZELK_ITERATOR_ERROR);
  ZT_EQ_INT (next_calls, 1);
  /* A NULL iterator gives ERROR as well. */
  ZT_EQ_INT (zelk_iterator_next (NULL, &item), ZELK_ITERATOR_ERROR);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_iterator_next: assertion 'G_VALUE_TYPE(item) == G_TYPE_INVALID "
                  "|| G_VALUE_HOLDS(item, itor->type)' failed\n"
                  "CRITICAL zelk_iterator_next: assertion '(itor != NULL) && (item != NULL)' "
                  "failed\n");
  /* text was initialised and must be unset. */
  g_value_unset (&text);
  zelk_iterator_free (itor);
  /* zelk_iterator_free ran count_free exactly once. */
  ZT_EQ_INT (freed, 1);
}

/* Lets the test hand over arguments as a variadic GValue API would; returns the collect error,
   NULL on success, which the caller frees. */
static gchar *
collect (GValue *value, ...)
{
  va_list args;
  gchar *error = NULL;
  va_start (args, value);
  /* Initialises value as a memory chunk and reads its parts from args in the type's collect order. */
  G_VALUE_COLLECT_INIT (value, ZELK_TYPE_MEMORY_CHUNK, args, 0, &error);
  va_end (args);
  return error;
}

/* Writes value into the locations passed in args; an error string comes back when a location is
   NULL. */
static gchar *
lcopy (const GValue *value, ...)
{
  va_list args;
  gchar *error = NULL;
  va_start (args, value);
  G_VALUE_LCOPY (value, args, 0, &error);
  va_end (args);
  return error;
}

static void
memory_chunk_values (void)
{
  guint8 bytes[4];
  /* This name shows up in the lcopy error messages below. */
  ZT_EQ_STR (g_type_name (ZELK_TYPE_MEMORY_CHUNK), "zelkmemchunk");
  ZT_EQ_UINT (ZELK_TYPE_MEMORY_CHUNK, _zelk_mem_chunk_type);
  ZT_CHECK (G_TYPE_IS_FUNDAMENTAL (ZELK_TYPE_MEMORY_CHUNK));
  ZT_CHECK (!G_TYPE_IS_CLASSED (ZELK_TYPE_MEMORY_CHUNK));
  ZT_CHECK (!G_TYPE_IS_DERIVABLE (ZELK_TYPE_MEMORY_CHUNK));

  GValue chunk = G_VALUE_INIT;
  g_value_init (&chunk, ZELK_TYPE_MEMORY_CHUNK);
  /* A fresh chunk has size 0 and a NULL pointer. */
  ZT_EQ_UINT (zelk_value_get_mem_chunk_size (&chunk), 0);
  ZT_EQ_PTR (zelk_value_get_mem_chunk_ptr (&chunk), NULL);
  /* bytes is never filled: a chunk holds a size and an address, and the copy must point at bytes
     itself. */
  zelk_value_set_mem_chunk (&chunk, 4, bytes);
  GValue copy = G_VALUE_INIT;
  g_value_init (&copy, ZELK_TYPE_MEMORY_CHUNK);
  g_value_copy (&chunk, &copy);
  ZT_EQ_UINT (zelk_value_get_mem_chunk_size (&copy), 4);
  ZT_EQ_PTR (zelk_value_get_mem_chunk_ptr (&copy), bytes);

  /* Through variable arguments a chunk is a long and a pointer. */
  GValue collected = G_VALUE_INIT;
  /* The size comes first as a long, then the pointer: here a 3-byte chunk starting at bytes + 1. */
  gchar *error = collect (&collected, (long) 3, (gpointer) (bytes + 1));
  ZT_EQ_STR (error, NULL);
  ZT_EQ_UINT (zelk_value_get_mem_chunk_size (&collected), 3);
  ZT_EQ_PTR (zelk_value_get_mem_chunk_ptr (&collected), bytes + 1);
  gsize size = 0;
  gpointer ptr = NULL;
  error = lcopy (&collected, &size, &ptr);
  ZT_EQ_STR (error, NULL);
  ZT_EQ_UINT (size, 3);
  ZT_EQ_PTR (ptr, bytes + 1);
  /* Each NULL location gives an allocated message naming the missing one, freed right after. */
  error = lcopy (&collected, (gsize *) NULL, &ptr);
  ZT_EQ_STR (error, "size value location for `zelkmemchunk' passed as NULL");
  g_free (error);
  error = lcopy (&collected, &size, (gpointer *) NULL);
  ZT_EQ_STR (error, "pointer location for `zelkmemchunk' passed as NULL");
  g_free (error);

  /* A value of another type is left alone. */
  GValue other = G_VALUE_INIT;
  g_value_init (&other, G_TYPE_INT);
  g_value_set_int (&other, 9);
  /* Setting a chunk on an int value logs a CRITICAL and keeps 9; the size getter then answers 0. */
  zelk_value_set_mem_chunk (&other, 4, bytes);
  ZT_EQ_INT (g_value_get_int (&other), 9);
  ZT_EQ_UINT (zelk_value_get_mem_chunk_size (&other), 0);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_value_set_mem_chunk: assertion 'G_VALUE_TYPE(val) == "
                  "ZELK_TYPE_MEMORY_CHUNK' failed\n"
                  "CRITICAL zelk_value_get_mem_chunk_size: assertion 'G_VALUE_TYPE(val) == "
                  "ZELK_TYPE_MEMORY_CHUNK' failed\n");
  g_value_unset (&chunk);
  g_value_unset (&copy);
  g_value_unset (&collected);
}

static void
array_values (void)
{
  /* A new array starts with one reference, the one released at the end. */
  ZelkArray *arr = zelk_array_new (4);
  GValue value = G_VALUE_INIT;
  g_value_init (&value, ZELK_TYPE_ARRAY);
  /* Storing takes a reference, so 1 becomes 2, while the get at the next check adds none. */
  zelk_value_set_zelk_array (&value, arr);
  ZT_EQ_INT (arr->ref_count, 2);
  ZT_EQ_PTR (zelk_value_get_zelk_array (&value), arr);
  ZT_EQ_INT (arr->ref_count, 2);
  /* dup adds a reference (3) that the caller drops again, back to 2. */
  ZelkArray *dup = zelk_value_dup_zelk_array (&value);
  ZT_EQ_PTR (dup, arr);
  ZT_EQ_INT (arr->ref_count, 3);
  zelk_array_unref (dup);

  /* NULL is refused with a CRITICAL and the value keeps arr. */
  zelk_value_set_zelk_array (&value, NULL);
  ZT_EQ_PTR (zelk_value_get_zelk_array (&value), arr);
  GValue other = G_VALUE_INIT;
  g_value_init (&other, G_TYPE_INT);
  ZT_EQ_PTR (zelk_value_get_zelk_array (&other), NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_value_set_zelk_array: assertion 'arr != NULL' failed\n"
                  "CRITICAL zelk_value_get_zelk_array: assertion 'G_VALUE_TYPE(val) == "
                  "ZELK_TYPE_ARRAY' failed\n");
  /* Unsetting drops the value's reference, leaving only the test's own (1). */
  g_value_unset (&value);
  ZT_EQ_INT (arr->ref_count, 1);
  zelk_array_unref (arr);
}

/* The all-NULL row ends the list of cases. */
const ZtCase zt_cases[] = {
  { "Values", "IteratorProtocol", iterator_protocol },
  { "Values", "MemoryChunkValues", memory_chunk_values },
  { "Values", "ArrayValues", array_values },
  { NULL, NULL, NULL },
};
