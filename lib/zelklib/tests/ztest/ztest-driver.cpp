// Runs the C cases of ztest.h as GoogleTest tests and records GLib messages.
#include <cstdarg>
#include <string>

#include <gtest/gtest.h>

#include "ztest.h"

namespace {

GMutex glib_lock;
GString *glib_log;
gchar *skip_reason;

// Drops messages below warning; a message carrying several level bits is named by its most severe
// one.
void
record_glib_message (const gchar *, GLogLevelFlags level, const gchar *message, gpointer)
{
  const gchar *name = (level & G_LOG_LEVEL_ERROR)      ? "ERROR"
                      : (level & G_LOG_LEVEL_CRITICAL) ? "CRITICAL"
                      : (level & G_LOG_LEVEL_WARNING)  ? "WARNING"
                                                       : nullptr;
  if (!name)
    return;
  // Guarded because GLib may call the handler from any thread while a case is draining the log.
  g_mutex_lock (&glib_lock);
  g_string_append_printf (glib_log, "%s %s\n", name, message);
  g_mutex_unlock (&glib_lock);
}

class CCase : public testing::Test {
public:
  explicit CCase (ZtFunc func) : func_ (func)
  {}

  void TestBody () override
  {
    // Discards messages logged before this case began, so only the case's own output is judged.
    g_free (zt_take_glib_log ());
    func_ ();
    gchar *left = zt_take_glib_log ();
    // Leftover messages fail the case even when it goes on to skip.
    EXPECT_STREQ (left, "") << "GLib messages the test did not expect";
    g_free (left);
    if (skip_reason) {
      const std::string why = skip_reason;
      g_clear_pointer (&skip_reason, g_free);
      // The reason is cleared first so it cannot carry into the next case; GTEST_SKIP returns from
      // TestBody.
      GTEST_SKIP () << why;
    }
  }

private:
  ZtFunc func_;
};

int
register_cases ()
{
  glib_log = g_string_new ("");
  g_log_set_default_handler (record_glib_message, nullptr);
  // Walks zt_cases up to the entry whose suite is NULL; each lambda holds its own copy of the
  // function pointer.
  for (const ZtCase *c = zt_cases; c->suite; c++) {
    ZtFunc func = c->func;
    testing::RegisterTest (c->suite, c->name, nullptr, nullptr, __FILE__, __LINE__,
                           [func] () -> testing::Test * { return new CCase (func); });
  }
  return 0;
}

// Runs during static initialization, so the cases and the log handler are in place before
// GoogleTest enumerates tests.
[[maybe_unused]] const int registered = register_cases ();

}  // namespace

extern "C" void
zt_fail (const char *file, int line, const char *format, ...)
{
  va_list args;
  va_start (args, format);
  gchar *message = g_strdup_vprintf (format, args);
  va_end (args);
  // A non-fatal failure reported at the C check's file and line, so the C case keeps running.
  ADD_FAILURE_AT (file, line) << message;
  g_free (message);
}

extern "C" void
zt_skip (const char *why)
{
  g_free (skip_reason);
  skip_reason = g_strdup (why);
}

extern "C" gchar *
zt_take_glib_log (void)
{
  g_mutex_lock (&glib_lock);
  // The caller frees the returned copy, and emptying the buffer means each message is taken only
  // once.
  gchar *text = g_strdup (glib_log->str);
  g_string_truncate (glib_log, 0);
  g_mutex_unlock (&glib_lock);
  return text;
}
