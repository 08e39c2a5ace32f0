/* The debug log: colours, categories, the default line and the logging-function list. */
#include <string.h>

#include <zelk/zelk-array.h>
#include <zelk/zelk-debug.h>
#include <zelk/zelk-error.h>

#include "ztest.h"

/* Each row pairs a colour value with the escape expected for it. The rows are checked first with
   colouring on, then with ZELK_DEBUG_FLAG_NO_COLOR set. */
static void
colour_table (void)
{
  static const struct {
    guint32 color;
    const char *escape;
  } rows[] = {
    { 0, "\033[00m" },    { 0xFFFFFFFF, "\033[0m" }, { 0x81, "\033[;31;1m" },         { 0x18, "\033[;43m" },
    { 0x80, "\033[;1m" }, { 0x400, "\033[m" },       { 0x3B9, "\033[;31;47;1;4;7m" },
  };
  /* Clearing every flag turns colouring on, so the result does not depend on flags left behind by
     earlier cases. */
  zelk_debug_reset_flags ();
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
    ZT_EQ_STR (zelk_debug_create_debug_color (rows[i].color), rows[i].escape);
    /* A cached escape is the same string the next time. */
    ZT_EQ_PTR (zelk_debug_create_debug_color (rows[i].color), zelk_debug_create_debug_color (rows[i].color));
  }
  /* The values cached by the first loop must now all give the empty string, so a cached escape is
     never returned while this flag is set. */
  zelk_debug_set_flags (ZELK_DEBUG_FLAG_NO_COLOR);
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++)
    ZT_EQ_STR (zelk_debug_create_debug_color (rows[i].color), "");
}

static void
builtin_categories (void)
{
  /* Each row holds a built-in level, its expected upper-case name and its colour flags. */
  static const struct {
    guint32 flag;
    const char *name;
    guint32 color;
  } rows[] = {
    { ZELK_DEBUG_NONE, "NONE", 0x07 },       { ZELK_DEBUG_ERROR, "ERROR", 0x81 },
    { ZELK_DEBUG_WARNING, "WARNING", 0x83 }, { ZELK_DEBUG_INFO, "INFO", 0x85 },
    { ZELK_DEBUG_DEBUG, "DEBUG", 0x86 },     { ZELK_DEBUG_DEEP_DBG, "DEEP-DBG", 0x84 },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
    ZT_EQ_STR (zelk_debug_level_get_name (rows[i].flag), rows[i].name);
    ZT_EQ_UINT (zelk_debug_get_level_color_flags (rows[i].flag), rows[i].color);
  }
  /* Levels with no definition read as "UNKNOWN" with colour 0. */
  ZT_EQ_STR (zelk_debug_level_get_name (0x2), "UNKNOWN");
  ZT_EQ_UINT (zelk_debug_get_level_color_flags (0x2), 0);
  ZT_EQ_STR (zelk_debug_level_get_name (0x3), "UNKNOWN");
  /* The error quark is registered under this exact string. */
  ZT_EQ_STR (g_quark_to_string (zelk_core_error_quark ()), "zelk-core-error-quark");
}

static void
category_definition (void)
{
  /* The stored name is expected upper-cased and cut to its first 31 characters,
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123". */
  const char *long_name = "abcdefghijklmnopqrstuvwxyz-0123456789abc"; /* 40 characters */
  zelk_debug_set_logging_level (0x4, long_name, 0x82);
  ZT_EQ_STR (zelk_debug_level_get_name (0x4), "ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123");
  ZT_EQ_UINT (zelk_debug_get_level_color_flags (0x4), 0x82);

  /* Redefining changes name and colour; a name handed out before stays readable. */
  const char *before = zelk_debug_level_get_name (0x4);
  zelk_debug_set_logging_level (0x4, "mine", 0x85);
  ZT_EQ_STR (zelk_debug_level_get_name (0x4), "MINE");
  ZT_EQ_UINT (zelk_debug_get_level_color_flags (0x4), 0x85);
  ZT_EQ_STR (before, "ABCDEFGHIJKLMNOPQRSTUVWXYZ-0123");
}

static void
default_line_bytes (void)
{
  /* Each row gives the colour setting, level, path and exact stderr line. The level name is padded
     to eight columns plus a space, so "ERROR" gets four spaces, and only the part of the path
     after its last '/' is printed. With colour on, the level's escape comes first, then "\033[;1m"
     before the location and "\033[0m" before the message. Undefined level 0x2 prints "UNKNOWN"
     with "\033[00m", the escape the colour table expects for 0. */
  static const struct {
    gboolean color;
    guint32 level;
    const char *file;
    const char *expected;
  } rows[] = {
    { FALSE, ZELK_DEBUG_ERROR, "src/dir/array.c", "ERROR    array.c:42,my_func: value 7\n" },
    { FALSE, ZELK_DEBUG_DEEP_DBG, "plain.c", "DEEP-DBG plain.c:42,my_func: value 7\n" },
    { TRUE, ZELK_DEBUG_ERROR, "a/b.c", "\033[;31;1mERROR    \033[;1mb.c:42,my_func: \033[0mvalue 7\n" },
    { TRUE, 0x2, "a/b.c", "\033[00mUNKNOWN  \033[;1mb.c:42,my_func: \033[0mvalue 7\n" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
    /* Colour rows clear the flags and plain rows set NO_COLOR, so no row depends on the row before
       it. */
    if (rows[i].color)
      zelk_debug_reset_flags ();
    else
      zelk_debug_set_flags (ZELK_DEBUG_FLAG_NO_COLOR);
    zt_stderr_begin ();
    zelk_debug_log (rows[i].level, rows[i].file, "my_func", 42, "value %d", 7);
    /* The text captured from stderr comes back as an allocated string, which is freed below. */
    gchar *line = zt_stderr_end ();
    ZT_EQ_STR (line, rows[i].expected);
    g_free (line);
  }
  /* Colouring is switched off again because later cases compare plain lines. */
  zelk_debug_set_flags (ZELK_DEBUG_FLAG_NO_COLOR);
}

/* Shared by record_call and record_destroy. The mutex guards the counters and strings, because
   logging functions can run on whichever thread logs. */
typedef struct {
  GMutex lock;
  guint calls;
  guint destroyed;
  gchar *last_file;
  gchar *last_message;
  /* This is the user_data pointer exactly as received: the address of a Record* handle, not the
     Record itself. */
  gpointer last_user_data;
} Record;

static void
record_call (guint32 level, const gchar *file, const gchar *func, guint line, const gchar *message,
             gpointer user_data)
{
  /* user_data is the address of a Record* variable. Each registration can therefore pass a
     distinct pointer, which own_user_data checks when it compares the stored pointers. */
  Record *r = *(Record **) user_data;
  (void) level;
  (void) func;
  (void) line;
  g_mutex_lock (&r->lock);
  r->calls++;
  /* The old strings are freed first, so only the last call's values remain and record_clear frees
     them once. */
  g_free (r->last_file);
  g_free (r->last_message);
  /* A NULL file is stored as a marker text, so the later string comparison sees real text. */
  r->last_file = g_strdup (file ? file : "<NULL>");
  r->last_message = g_strdup (message);
  r->last_user_data = user_data;
  g_mutex_unlock (&r->lock);
}

static void
record_destroy (gpointer user_data)
{
  Record *r = *(Record **) user_data;
  g_mutex_lock (&r->lock);
  r->destroyed++;
  g_mutex_unlock (&r->lock);
}

static void
record_clear (Record *r)
{
  g_free (r->last_file);
  g_free (r->last_message);
}

static void
null_file_name (void)
{
  Record rec = { 0 };
  /* The list stores &handle, so the handle must stay alive until the removal below. */
  Record *handle = &rec;
  zelk_debug_add_logging_function (record_call, &handle, NULL);
  zelk_debug_set_flags (ZELK_DEBUG_FLAG_NO_COLOR);
  zt_stderr_begin ();
  zelk_debug_log (ZELK_DEBUG_WARNING, NULL, "f", 3, "no file");
  gchar *line = zt_stderr_end ();
  zelk_debug_remove_logging_function (record_call);
  /* With no file, the default line prints "(null)" where the base name goes; the line number and
     message are unaffected. */
  ZT_EQ_STR (line, "WARNING  (null):3,f: no file\n");
  ZT_EQ_STR (rec.last_file, "<NULL>");
  ZT_EQ_STR (rec.last_message, "no file");
  /* One guard message per logging function: the default one and ours. */
  ZT_GLIB_LOG_IS ("CRITICAL zelk_debug_get_basename: assertion 'file_name != NULL' failed\n"
                  "CRITICAL zelk_debug_get_basename: assertion 'file_name != NULL' failed\n");
  g_free (line);
  record_clear (&rec);
}

static void
own_user_data (void)
{
  Record a = { 0 }, b = { 0 };
  Record *ha = &a, *hb = &b;
  zelk_debug_add_logging_function (record_call, &ha, NULL);
  /* The same function is registered twice with different handles, so each entry must receive its
     own pointer. */
  zelk_debug_add_logging_function (record_call, &hb, NULL);
  zelk_debug_log (ZELK_DEBUG_INFO, "/x/y/z.c", "f", 1, "%s-%d", "m", 1);
  zelk_debug_log (ZELK_DEBUG_INFO, "z.c", "f", 1, "second");
  /* One removal by function drops both entries. */
  zelk_debug_remove_logging_function (record_call);
  ZT_EQ_INT (a.calls, 2);
  ZT_EQ_INT (b.calls, 2);
  ZT_EQ_PTR (a.last_user_data, &ha);
  ZT_EQ_PTR (b.last_user_data, &hb);
  /* The last values come from the second call. */
  ZT_EQ_STR (a.last_file, "z.c");
  ZT_EQ_STR (b.last_message, "second");
  record_clear (&a);
  record_clear (&b);
}

static void
remove_three_entries (void)
{
  Record rec = { 0 };
  Record *handle = &rec;
  /* The same function, handle and destroy are registered three times. */
  for (int i = 0; i < 3; i++)
    zelk_debug_add_logging_function (record_call, &handle, record_destroy);
  zelk_debug_log (ZELK_DEBUG_INFO, "t.c", "f", 1, "three");
  ZT_EQ_INT (rec.calls, 3);
  /* A single removal by function drops all three entries and runs the destroy once per entry. */
  zelk_debug_remove_logging_function (record_call);
  ZT_EQ_INT (rec.destroyed, 3);
  zelk_debug_log (ZELK_DEBUG_INFO, "t.c", "f", 1, "none");
  /* No entry is left, so the count stays at 3. */
  ZT_EQ_INT (rec.calls, 3);
  /* Removing a function that is not there changes nothing. */
  zelk_debug_remove_logging_function (record_call);
  ZT_EQ_INT (rec.destroyed, 3);
  record_clear (&rec);
}

/* User data on the heap, freed by its destroy function: a destroy that runs early shows as
 * a use after free in the next log call, and a second one as a double free. */
typedef struct {
  /* These point at counters on the caller's stack, so they stay readable after owned_destroy frees
     the Owned. */
  guint *calls;
  guint *destroyed;
} Owned;

static void
owned_call (guint32 level, const gchar *file, const gchar *func, guint line, const gchar *message,
            gpointer user_data)
{
  Owned *o = user_data;
  (void) level;
  (void) file;
  (void) func;
  (void) line;
  (void) message;
  (*o->calls)++;
}

static void
owned_destroy (gpointer user_data)
{
  Owned *o = user_data;
  (*o->destroyed)++;
  g_free (o);
}

static void
never_registered (guint32 level, const gchar *file, const gchar *func, guint line, const gchar *message,
                  gpointer user_data)
{
  (void) level;
  (void) file;
  (void) func;
  (void) line;
  (void) message;
  (void) user_data;
  /* Fails the case if this function is ever called; it serves only as a removal key that was never
     registered. */
  zt_fail (__FILE__, __LINE__, "a function never added was called");
}

static void
remove_absent_keeps_others (void)
{
  guint calls = 0, destroyed = 0;
  Owned *o = g_new (Owned, 1);
  *o = (Owned) { &calls, &destroyed };
  zelk_debug_add_logging_function (owned_call, o, owned_destroy);
  /* Removing an absent function must neither destroy the existing entry nor stop it from being
     called, as the next log call shows. */
  zelk_debug_remove_logging_function (never_registered);
  ZT_EQ_INT (destroyed, 0);
  zelk_debug_log (ZELK_DEBUG_INFO, "k.c", "f", 1, "kept");
  ZT_EQ_INT (calls, 1);
  zelk_debug_remove_logging_function (owned_call);
  ZT_EQ_INT (destroyed, 1);
  zelk_debug_log (ZELK_DEBUG_INFO, "k.c", "f", 1, "gone");
  ZT_EQ_INT (calls, 1);
}

static void
null_function_refused (void)
{
  zelk_debug_add_logging_function (NULL, NULL, NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_debug_add_logging_function: assertion 'func' failed\n");
}

static void
log_calls_ignore_mask_but_modules_do_not (void)
{
  ZelkArray *arr = zelk_array_new (4);
  /* With the mask narrowed to ZELK_DEBUG_ERROR, the array module's DEBUG message is dropped. A
     direct zelk_debug_log at DEBUG level is still captured, because only the module's logging
     tests the mask. */
  zelk_debug_set_active_debug (ZELK_DEBUG_ERROR);
  zt_debug_begin ();
  zelk_array_swap_endianness (arr, ZELK_ARRAY_BE);
  zelk_debug_log (ZELK_DEBUG_DEBUG, "x.c", "direct", 1, "unfiltered");
  gchar *text = zt_debug_end ();
  ZT_EQ_STR (text, "DEBUG direct: unfiltered\n");
  g_free (text);

  /* With every bit set, the array module's message appears, naming the new byte order. */
  zelk_debug_set_active_debug (0xFFFFFFFF);
  zt_debug_begin ();
  zelk_array_swap_endianness (arr, ZELK_ARRAY_LE);
  text = zt_debug_end ();
  ZT_EQ_STR (text, "DEBUG zelk_array_swap_endianness: swapping endianness to ZELK_ARRAY_LE\n");
  g_free (text);
  zelk_array_unref (arr);
}

/* A removed function's destroy waits for the log call that still holds its list.
 * The gate is polled through atomics, which thread checkers can follow. */
typedef struct {
  gint entered;
  gint release;
  gint destroyed;
} Gate;

/* The callbacks reach the current case's Gate through this static, because they are registered
   with NULL user data. */
static Gate *gate;

static void
wait_for (gint *flag)
{
  /* Polls every 100 microseconds with no timeout, so a flag that is never set hangs the case. */
  while (!g_atomic_int_get (flag))
    g_usleep (100);
}

static void
gated_log (guint32 level, const gchar *file, const gchar *func, guint line, const gchar *message,
           gpointer user_data)
{
  (void) level;
  (void) file;
  (void) func;
  (void) line;
  (void) message;
  (void) user_data;
  /* Tells the test that the log call is inside a logging function, then holds it there until
     released. */
  g_atomic_int_set (&gate->entered, 1);
  wait_for (&gate->release);
}

static void
gated_destroy (gpointer user_data)
{
  (void) user_data;
  g_atomic_int_inc (&gate->destroyed);
}

static gpointer
log_once (gpointer data)
{
  (void) data;
  zelk_debug_log (ZELK_DEBUG_INFO, "g.c", "f", 1, "held");
  return NULL;
}

static void
destroy_waits_for_readers (void)
{
  Gate g = { 0 };
  gate = &g;
  /* The default function is removed so the held call prints nothing; it is added back at the end. */
  zelk_debug_remove_logging_function (zelk_debug_default_log);
  zelk_debug_add_logging_function (gated_log, NULL, gated_destroy);
  GThread *t = g_thread_new ("logger", log_once, NULL);
  wait_for (&g.entered);

  /* Neither removal nor definition waits for the log call in progress. */
  zelk_debug_remove_logging_function (gated_log);
  /* If removal or definition waited for the held reader, the case would hang here, because the
     reader is only released below. */
  zelk_debug_set_logging_level (0x8, "gate", 0x81);
  /* The destroy has not run yet, because the log call in progress still holds the removed entry. */
  ZT_EQ_INT (g_atomic_int_get (&g.destroyed), 0);
  g_atomic_int_set (&g.release, 1);
  g_thread_join (t);
  ZT_EQ_INT (g_atomic_int_get (&g.destroyed), 1);
  zelk_debug_add_logging_function (zelk_debug_default_log, NULL, NULL);
  /* Clears the static so no later callback can reach a Gate left on this stack. */
  gate = NULL;
}

#define LOGGERS 4
#define ROUNDS 400

/* magic marks a counter that has been set up; the two counts are updated atomically from logger
   threads. */
typedef struct {
  guint magic;
  gint calls;
  gint destroyed;
} Counter;

/* The test thread sets this to end every logger loop; it is read atomically. */
static gint stop_logging;

static void
counting_log (guint32 level, const gchar *file, const gchar *func, guint line, const gchar *message,
              gpointer user_data)
{
  Counter *c = user_data;
  (void) level;
  (void) func;
  (void) line;
  /* Each call must carry the magic value, the base name "c.c" of "dir/c.c" and a message starting
     "n=". Any other call fails the case. */
  if (c->magic != 0xC0FFEE || strcmp (file, "c.c") != 0 || strncmp (message, "n=", 2) != 0)
    zt_fail (__FILE__, __LINE__, "logging function got a bad call");
  g_atomic_int_inc (&c->calls);
}

static void
counting_destroy (gpointer user_data)
{
  Counter *c = user_data;
  g_atomic_int_inc (&c->destroyed);
}

static gpointer
log_until_stopped (gpointer data)
{
  guint32 color = GPOINTER_TO_UINT (data);
  for (int n = 0; !g_atomic_int_get (&stop_logging); n++) {
    zelk_debug_log (ZELK_DEBUG_INFO, "dir/c.c", "f", 1, "n=%d", n);
    /* Asks for a new colour value on each pass, the thread's base plus n % 64. For example, an odd
       thread at n = 70 asks for 0x106. */
    zelk_debug_create_debug_color (color + (guint32) (n % 64));
  }
  return NULL;
}

static void
concurrent_changes (void)
{
  GThread *threads[LOGGERS];
  /* The counters stay on this stack until after the join, so any log call still running reads a
     live Counter. */
  Counter counters[ROUNDS];
  /* The default function is removed so the loggers print nothing. Clearing the flags keeps colour
     creation active in the loggers. */
  zelk_debug_remove_logging_function (zelk_debug_default_log);
  zelk_debug_reset_flags ();
  g_atomic_int_set (&stop_logging, 0);
  for (int i = 0; i < LOGGERS; i++)
    threads[i] = g_thread_new ("log", log_until_stopped, GUINT_TO_POINTER (0x100 * (i % 2)));
  for (int r = 0; r < ROUNDS; r++) {
    counters[r] = (Counter) { 0xC0FFEE, 0, 0 };
    zelk_debug_add_logging_function (counting_log, &counters[r], counting_destroy);
    if (r % 50 == 0)
      zelk_debug_set_logging_level (0x10, r % 100 ? "odd" : "even", 0x80 + (guint32) r % 8);
    /* Gives the loggers a short window to reach the function before it is removed. */
    g_usleep (50);
    zelk_debug_remove_logging_function (counting_log);
  }
  g_atomic_int_set (&stop_logging, 1);
  for (int i = 0; i < LOGGERS; i++)
    g_thread_join (threads[i]);
  int called = 0;
  for (int r = 0; r < ROUNDS; r++) {
    /* Every registration must be destroyed exactly once, whatever calls were in flight. */
    ZT_EQ_INT (counters[r].destroyed, 1);
    called += counters[r].calls > 0;
  }
  /* At least one round's function must have been called; otherwise nothing concurrent was
     exercised. */
  ZT_CHECK (called > 0);
  zelk_debug_set_flags (ZELK_DEBUG_FLAG_NO_COLOR);
  zelk_debug_add_logging_function (zelk_debug_default_log, NULL, NULL);
}

/* The case table for the harness ends with an all-NULL entry. */
const ZtCase zt_cases[] = {
  { "DebugLog", "ColourTable", colour_table },
  { "DebugLog", "BuiltinCategories", builtin_categories },
  { "DebugLog", "CategoryDefinition", category_definition },
  { "DebugLog", "DefaultLineBytes", default_line_bytes },
  { "DebugLog", "NullFileName", null_file_name },
  { "DebugLog", "EachFunctionGetsItsUserData", own_user_data },
  { "DebugLog", "RemoveThreeEntries", remove_three_entries },
  { "DebugLog", "RemoveAbsentKeepsOthers", remove_absent_keeps_others },
  { "DebugLog", "NullFunctionRefused", null_function_refused },
  { "DebugLog", "ModuleLoggersTestTheMask", log_calls_ignore_mask_but_modules_do_not },
  { "DebugLog", "DestroyWaitsForReaders", destroy_waits_for_readers },
  { "DebugLog", "ConcurrentChanges", concurrent_changes },
  { NULL, NULL, NULL },
};
