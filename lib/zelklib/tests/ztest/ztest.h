/* A small C test harness: checks written in C, run as GoogleTest cases. */
#ifndef ZTEST_H
#define ZTEST_H

#include <glib.h>

G_BEGIN_DECLS

typedef void (*ZtFunc) (void);

typedef struct {
  const char *suite;
  const char *name;
  ZtFunc func;
} ZtCase;

/* Each test program defines its cases, ending with { NULL }. */
extern const ZtCase zt_cases[];

void zt_fail (const char *file, int line, const char *format, ...) G_GNUC_PRINTF (3, 4);
/* Marks the running case skipped, saying why; the case returns by itself after the call. */
void zt_skip (const char *why);

#define ZT_CHECK(cond)                                                                                       \
  do {                                                                                                       \
    if (!(cond))                                                                                             \
      zt_fail (__FILE__, __LINE__, "check failed: %s", #cond);                                               \
  } while (0)

#define ZT_EQ_INT(a, b)                                                                                      \
  do {                                                                                                       \
    long long zt_a = (long long) (a), zt_b = (long long) (b);                                                \
    if (zt_a != zt_b)                                                                                        \
      zt_fail (__FILE__, __LINE__, "%s == %s: %lld != %lld", #a, #b, zt_a, zt_b);                            \
  } while (0)

#define ZT_EQ_UINT(a, b)                                                                                     \
  do {                                                                                                       \
    unsigned long long zt_a = (unsigned long long) (a), zt_b = (unsigned long long) (b);                     \
    if (zt_a != zt_b)                                                                                        \
      zt_fail (__FILE__, __LINE__, "%s == %s: 0x%llx != 0x%llx", #a, #b, zt_a, zt_b);                        \
  } while (0)

#define ZT_EQ_PTR(a, b)                                                                                      \
  do {                                                                                                       \
    const void *zt_a = (a), *zt_b = (b);                                                                     \
    if (zt_a != zt_b)                                                                                        \
      zt_fail (__FILE__, __LINE__, "%s == %s: %p != %p", #a, #b, zt_a, zt_b);                                \
  } while (0)

#define ZT_EQ_STR(a, b) zt_check_str (__FILE__, __LINE__, #a, (a), (b))
#define ZT_EQ_MEM(a, b, n) zt_check_mem (__FILE__, __LINE__, #a, (a), (b), (n))
#define ZT_CONTAINS(haystack, needle) zt_check_contains (__FILE__, __LINE__, (haystack), (needle))

void zt_check_str (const char *file, int line, const char *what, const char *actual, const char *expected);
void zt_check_mem (const char *file, int line, const char *what, const void *actual, const void *expected,
                   gsize n);
void zt_check_contains (const char *file, int line, const char *haystack, const char *needle);

/* GLib messages of level warning and above are recorded as "LEVEL message\n";
 * a test takes what it expects, and anything left over fails the test. */
gchar *zt_take_glib_log (void);
#define ZT_GLIB_LOG_IS(expected)                                                                             \
  do {                                                                                                       \
    gchar *zt_log = zt_take_glib_log ();                                                                     \
    ZT_EQ_STR (zt_log, (expected));                                                                          \
    g_free (zt_log);                                                                                         \
  } while (0)

/* Core debug-log messages, recorded as "LEVEL func: message\n" while capturing. */
void zt_debug_begin (void);
gchar *zt_debug_end (void);

/* One row of a module's table of logged lines: a call, and the line it must log with its
 * level, the name of the function the line carries and its text. With `only` that line is
 * all the call logs; otherwise the text appears once, under that level and name. `data` is
 * the module's own, for its setup. */
typedef struct {
  const char *name;
  void (*call) (gpointer fixture);
  const char *level, *func, *text;
  gboolean only;
  gconstpointer data;
} ZtLogRow;

/* Each row through setup (may be NULL; its result is the call's fixture), the call with the
 * debug log captured, and teardown (may be NULL). */
void zt_check_log_rows (const char *file, int line, const ZtLogRow *rows, gsize n,
                        gpointer (*setup) (const ZtLogRow *row), void (*teardown) (gpointer fixture));
#define ZT_CHECK_LOG_ROWS(rows, setup, teardown)                                                             \
  zt_check_log_rows (__FILE__, __LINE__, (rows), G_N_ELEMENTS (rows), (setup), (teardown))

/* Everything written to standard error between the two calls. */
void zt_stderr_begin (void);
gchar *zt_stderr_end (void);

/* Runs body(arg) in a forked child and gives the status it exited with (its result);
 * -1 when it ended by a signal, -2 when it had not ended within timeout_ms (it is then
 * killed). A check that fails in the child does not fail the parent's case: report it
 * through the result. */
int zt_run_in_child (int (*body) (gpointer), gpointer arg, guint timeout_ms);

G_END_DECLS

#endif /* ZTEST_H */
