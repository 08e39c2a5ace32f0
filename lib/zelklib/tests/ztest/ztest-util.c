/* Shared helpers of the C tests: comparisons, debug-log and stderr capture. */
#include "ztest.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zelk/zelk-debug.h>

void
zt_check_str (const char *file, int line, const char *what, const char *actual, const char *expected)
{
  /* g_strcmp0 treats two NULLs as equal and NULL as unequal to any string, so NULL can be an
     expected value. */
  if (g_strcmp0 (actual, expected) != 0)
    zt_fail (file, line, "%s:\n  actual:   \"%s\"\n  expected: \"%s\"", what, actual ? actual : "(NULL)",
             expected ? expected : "(NULL)");
}

void
zt_check_mem (const char *file, int line, const char *what, const void *actual, const void *expected, gsize n)
{
  /* A NULL actual fails without reading memory. */
  if (!actual || memcmp (actual, expected, n) != 0)
    zt_fail (file, line, "%s: %" G_GSIZE_FORMAT " bytes differ", what, n);
}

void
zt_check_contains (const char *file, int line, const char *haystack, const char *needle)
{
  if (!haystack || !strstr (haystack, needle))
    zt_fail (file, line, "\"%s\" not found in \"%s\"", needle, haystack ? haystack : "(NULL)");
}

static GMutex debug_lock;
static GString *debug_text;

static void
record_debug (guint32 level, const gchar *file, const gchar *func, guint line, const gchar *message,
              gpointer user_data)
{
  (void) file;
  (void) line;
  (void) user_data;
  g_mutex_lock (&debug_lock);
  /* Messages that arrive while no capture is open are dropped. */
  if (debug_text)
    g_string_append_printf (debug_text, "%s %s: %s\n", zelk_debug_level_get_name (level), func, message);
  g_mutex_unlock (&debug_lock);
}

void
zt_debug_begin (void)
{
  g_mutex_lock (&debug_lock);
  /* The buffer exists before the function is registered, so the first message has somewhere to go. */
  debug_text = g_string_new ("");
  g_mutex_unlock (&debug_lock);
  zelk_debug_add_logging_function (record_debug, NULL, NULL);
}

gchar *
zt_debug_end (void)
{
  /* Unregistered before the buffer is taken, so no later message lands in freed text; the caller
     frees the result. */
  zelk_debug_remove_logging_function (record_debug);
  g_mutex_lock (&debug_lock);
  gchar *text = g_string_free (debug_text, FALSE);
  debug_text = NULL;
  g_mutex_unlock (&debug_lock);
  return text;
}

void
zt_check_log_rows (const char *file, int line, const ZtLogRow *rows, gsize n,
                   gpointer (*setup) (const ZtLogRow *row), void (*teardown) (gpointer fixture))
{
  for (gsize i = 0; i < n; i++) {
    const ZtLogRow *row = &rows[i];
    gpointer fixture = setup ? setup (row) : NULL;
    zt_debug_begin ();
    row->call (fixture);
    gchar *log = zt_debug_end ();
    gchar *expected = g_strdup_printf ("%s %s: %s\n", row->level, row->func, row->text);
    gchar *tail = g_strdup_printf (": %s\n", row->text);
    guint seen = 0;
    /* Counts ": text\n" anywhere in the log, whatever its level or function; p + 1 lets matches
       overlap. */
    for (const char *p = strstr (log, tail); p; p = strstr (p + 1, tail))
      seen++;
    /* With only, the log must equal the one line exactly; otherwise the text must occur once and
       under the expected level and function, so "DEBUG f: a\nWARNING g: a\n" fails for text "a"
       because seen is 2. */
    if (row->only ? strcmp (log, expected) != 0 : seen != 1 || !strstr (log, expected))
      zt_fail (file, line, "%s: expected %s\"%s\" in\n%s", row->name, row->only ? "only " : "once ", expected,
               log);
    g_free (tail);
    g_free (expected);
    g_free (log);
    /* Teardown runs after the comparison, so a fixture it frees was live for the whole call. */
    if (teardown)
      teardown (fixture);
  }
}

static int saved_stderr = -1;
static FILE *stderr_file;

void
zt_stderr_begin (void)
{
  /* Output buffered earlier is flushed to the real stderr rather than into the file. */
  fflush (stderr);
  stderr_file = tmpfile ();
  saved_stderr = dup (STDERR_FILENO);
  dup2 (fileno (stderr_file), STDERR_FILENO);
}

gchar *
zt_stderr_end (void)
{
  /* Pushes buffered stderr into the file before descriptor 2 is restored. */
  fflush (stderr);
  dup2 (saved_stderr, STDERR_FILENO);
  close (saved_stderr);
  /* The file's offset is shared with descriptor 2, so its position is the number of bytes written. */
  long size = ftell (stderr_file);
  /* The extra zeroed byte terminates the text; a short read yields "". */
  gchar *text = g_malloc0 (size + 1);
  rewind (stderr_file);
  if (size > 0 && fread (text, 1, size, stderr_file) != (size_t) size)
    text[0] = '\0';
  fclose (stderr_file);
  return text;
}

int
zt_run_in_child (int (*body) (gpointer), gpointer arg, guint timeout_ms)
{
  /* Flushing first keeps buffered output from being written by both parent and child. */
  fflush (stdout);
  fflush (stderr);
  pid_t pid = fork ();
  if (pid < 0)
    return -1;
  if (pid == 0)
    _exit (body (arg));
  /* The deadline is in microseconds: 250 ms gives now + 250000. */
  const gint64 until = g_get_monotonic_time () + (gint64) timeout_ms * 1000;
  int wstatus = 0;
  for (;;) {
    pid_t done = waitpid (pid, &wstatus, WNOHANG);
    if (done == pid)
      return WIFEXITED (wstatus) ? WEXITSTATUS (wstatus) : -1;
    if (done < 0)
      return -1;
    /* Polled every millisecond; after the kill, the blocking waitpid reaps the child before -2 is
       returned. */
    if (g_get_monotonic_time () >= until) {
      kill (pid, SIGKILL);
      waitpid (pid, &wstatus, 0);
      return -2;
    }
    g_usleep (1000);
  }
}
