// The debug log: categories, colour escapes and the list of logging functions.
//
// Log calls never take the debug mutex. They read immutable snapshots: the logging
// functions live in a reference-counted list that writers replace as a whole, the
// categories in records that a redefinition replaces, and the colour escapes in an
// insert-only table. The mutex only orders the writers among themselves.
#include "core-private.hpp"

#include <glib/gprintf.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

guint32 _active_debug = 0xFFFFFFFFu;

namespace {

constexpr guint kMaxCategories = 33;  // flag 0 and the 32 single bits
constexpr guint kNameSize = 32;
constexpr guint kColorBuckets = 64;

struct Category {
  guint32 flag;
  guint32 color;
  gchar name[kNameSize];
  Category *retired_next;  // older records of the same flag, kept for borrowed names
};

struct Logger {
  ZelkDebugLogFunc func;
  gpointer user_data;
  GDestroyNotify destroy;
  gboolean owned;  // this list runs destroy when it is freed
};

struct LoggerList {
  gint refs;
  guint n;
  Logger *entries;
};

struct ColorEntry {
  guint32 color;
  ColorEntry *next;
  gchar text[24];
};

struct DebugState {
  guint32 flags;
  GMutex mutex;
  ColorEntry *colors[kColorBuckets];
  LoggerList *loggers;
  gint pinning;  // log calls between reading `loggers` and taking their reference
  guint n_categories;
  Category *categories[kMaxCategories];  // indexed by flag position, 0 for flag 0
  FILE *stream;
};

DebugState *state;

bool is_single_category(guint32 flag)
{
  return (flag & (flag - 1)) == 0;
}

guint category_slot(guint32 flag)
{
  return flag == 0 ? 0 : static_cast<guint>(__builtin_ctz(flag)) + 1;
}

const Category *find_category(guint32 flag)
{
  if (!state || !is_single_category(flag))
    return nullptr;
  return static_cast<const Category *>(g_atomic_pointer_get(&state->categories[category_slot(flag)]));
}

// Logging-function lists.

LoggerList *logger_list_new(guint n)
{
  auto *list = g_new0(LoggerList, 1);
  list->refs = 1;
  list->n = n;
  list->entries = g_new0(Logger, n ? n : 1);
  return list;
}

void logger_list_unref(LoggerList *list)
{
  if (!g_atomic_int_dec_and_test(&list->refs))
    return;
  for (guint i = 0; i < list->n; i++) {
    const Logger &e = list->entries[i];
    if (e.owned && e.destroy)
      e.destroy(e.user_data);
  }
  g_free(list->entries);
  g_free(list);
}

// A log call's reference on the current list. `pinning` tells a writer that a reader
// may hold a list pointer it has not yet counted.
LoggerList *logger_list_pin(DebugState *s)
{
  g_atomic_int_inc(&s->pinning);
  auto *list = static_cast<LoggerList *>(g_atomic_pointer_get(&s->loggers));
  g_atomic_int_inc(&list->refs);
  g_atomic_int_add(&s->pinning, -1);
  return list;
}

// Installs `list` (under the mutex) and returns the list it replaced.
LoggerList *logger_list_install(DebugState *s, LoggerList *list)
{
  return static_cast<LoggerList *>(g_atomic_pointer_exchange(&s->loggers, list));
}

// Drops the state's reference on a replaced list (outside the mutex, so that destroy
// functions may use the log). Readers still holding it free it when they finish.
void logger_list_retire(DebugState *s, LoggerList *old)
{
  while (g_atomic_int_get(&s->pinning) != 0)
    g_thread_yield();
  logger_list_unref(old);
}

// Colour escapes.

void append_code(gchar *buf, gsize size, const gchar *format, guint value)
{
  gsize len = strlen(buf);
  g_snprintf(buf + len, size - len, format, value);
}

void build_color(guint32 color, gchar *buf, gsize size)
{
  if (color == ZELK_DEBUG_COLOR_RESET) {
    g_strlcpy(buf, "\033[0m", size);
    return;
  }
  g_strlcpy(buf, "\033[", size);
  if (color & 0x7)
    append_code(buf, size, ";3%d", color & 0x7);
  if ((color >> 3) & 0x7)
    append_code(buf, size, ";4%d", (color >> 3) & 0x7);
  if (color & ZELK_DEBUG_COLOR_BOLD)
    g_strlcat(buf, ";1", size);
  if (color & ZELK_DEBUG_COLOR_UNDERLINE)
    g_strlcat(buf, ";4", size);
  if (color & ZELK_DEBUG_COLOR_REVERSE)
    g_strlcat(buf, ";7", size);
  g_strlcat(buf, color == 0 ? "00m" : "m", size);
}

const ColorEntry *color_lookup(ColorEntry *head, ColorEntry *stop, guint32 color)
{
  for (ColorEntry *e = head; e != stop; e = e->next)
    if (e->color == color)
      return e;
  return nullptr;
}

// Insert-only: concurrent fills of the same colour keep the first one published.
const gchar *color_cached(DebugState *s, guint32 color)
{
  gpointer *bucket = reinterpret_cast<gpointer *>(&s->colors[color % kColorBuckets]);
  // Untyped, as GLib's compare-and-exchange takes the previous value through a gpointer *.
  gpointer head = g_atomic_pointer_get(bucket);
  if (const ColorEntry *found = color_lookup(static_cast<ColorEntry *>(head), nullptr, color))
    return found->text;

  auto *entry = g_new0(ColorEntry, 1);
  entry->color = color;
  build_color(color, entry->text, sizeof entry->text);
  for (;;) {
    entry->next = static_cast<ColorEntry *>(head);
    if (g_atomic_pointer_compare_and_exchange_full(bucket, head, entry, &head))
      return entry->text;
    if (const ColorEntry *found = color_lookup(static_cast<ColorEntry *>(head), entry->next, color)) {
      g_free(entry);
      return found->text;
    }
  }
}

const gchar *zelk_debug_get_basename(const gchar *file_name)
{
  g_return_val_if_fail(file_name != NULL, NULL);
  const gchar *slash = strrchr(file_name, '/');
  return slash ? slash + 1 : file_name;
}

void define_builtin_categories()
{
  static const struct {
    guint32 flag;
    const gchar *name;
    guint32 color;
  } builtin[] = {
      {ZELK_DEBUG_NONE, "none", 0x07}, {ZELK_DEBUG_ERROR, "error", 0x81}, {ZELK_DEBUG_WARNING, "warning", 0x83},
      {ZELK_DEBUG_INFO, "info", 0x85}, {ZELK_DEBUG_DEBUG, "debug", 0x86}, {ZELK_DEBUG_DEEP_DBG, "deep-dbg", 0x84},
  };
  for (const auto &c : builtin)
    zelk_debug_set_logging_level(c.flag, c.name, c.color);
}

}  // namespace

void _zelk_debug_init() noexcept
{
  auto *s = g_new0(DebugState, 1);
  s->stream = stderr;
  // Colour follows standard output, although the log goes to standard error.
  if (!isatty(STDOUT_FILENO))
    s->flags |= ZELK_DEBUG_FLAG_NO_COLOR;
  g_mutex_init(&s->mutex);
  s->loggers = logger_list_new(0);
  g_atomic_pointer_set(&state, s);
  define_builtin_categories();
  zelk_debug_add_logging_function(zelk_debug_default_log, nullptr, nullptr);
}

void _zelk_debug_finalize() noexcept
{
  DebugState *s = state;
  if (!s)
    return;
  g_atomic_pointer_set(&state, nullptr);
  g_mutex_clear(&s->mutex);
  for (ColorEntry *&head : s->colors)
    while (head) {
      ColorEntry *next = head->next;
      g_free(head);
      head = next;
    }
  for (Category *c : s->categories)
    while (c) {
      Category *older = c->retired_next;
      g_free(c);
      c = older;
    }
  logger_list_unref(s->loggers);
  g_free(s);
}

void zelk_debug_set_active_debug(guint32 mask) noexcept
{
  __atomic_store_n(&_active_debug, mask, __ATOMIC_RELAXED);
}

void zelk_debug_set_flags(guint32 flags) noexcept
{
  if (state)
    g_atomic_int_or(&state->flags, flags);
}

void zelk_debug_reset_flags(void) noexcept
{
  if (state)
    g_atomic_int_set(&state->flags, 0);
}

void zelk_debug_add_logging_function(ZelkDebugLogFunc func, gpointer user_data, GDestroyNotify destroy) noexcept
{
  g_return_if_fail(func);
  DebugState *s = state;
  if (!s)
    return;
  g_mutex_lock(&s->mutex);
  auto *old = static_cast<LoggerList *>(g_atomic_pointer_get(&s->loggers));
  LoggerList *list = logger_list_new(old->n + 1);
  for (guint i = 0; i < old->n; i++) {
    list->entries[i] = old->entries[i];
    old->entries[i].owned = FALSE;  // the new list owns them now
  }
  list->entries[old->n] = Logger{func, user_data, destroy, TRUE};
  logger_list_install(s, list);
  g_mutex_unlock(&s->mutex);
  logger_list_retire(s, old);
}

void zelk_debug_remove_logging_function(ZelkDebugLogFunc func) noexcept
{
  DebugState *s = state;
  if (!s)
    return;
  g_mutex_lock(&s->mutex);
  auto *old = static_cast<LoggerList *>(g_atomic_pointer_get(&s->loggers));
  guint removed = 0;
  for (guint i = 0; i < old->n; i++)
    removed += old->entries[i].func == func;
  // Nothing to remove: the live list stays as it is, ownership untouched.
  if (removed == 0) {
    g_mutex_unlock(&s->mutex);
    return;
  }
  LoggerList *list = logger_list_new(old->n - removed);
  list->n = 0;
  // Kept entries move to the new list; removed ones stay owned by the old list, whose
  // last reader runs their destroy functions.
  for (guint i = 0; i < old->n; i++) {
    if (old->entries[i].func == func)
      continue;
    list->entries[list->n++] = old->entries[i];
    old->entries[i].owned = FALSE;
  }
  logger_list_install(s, list);
  g_mutex_unlock(&s->mutex);
  logger_list_retire(s, old);
}

void zelk_debug_set_logging_level(guint32 flag, const gchar *name, guint32 color) noexcept
{
  g_return_if_fail(name != NULL);
  if (!is_single_category(flag))
    g_error("Flag %u is not a single category", flag);
  DebugState *s = state;
  if (!s)
    return;

  auto *record = g_new0(Category, 1);
  record->flag = flag;
  record->color = color;
  for (guint i = 0; i < kNameSize - 1 && name[i]; i++)
    record->name[i] = g_ascii_toupper(name[i]);

  g_mutex_lock(&s->mutex);
  gpointer *slot = reinterpret_cast<gpointer *>(&s->categories[category_slot(flag)]);
  auto *previous = static_cast<Category *>(g_atomic_pointer_get(slot));
  if (!previous) {
    if (s->n_categories == kMaxCategories)
      g_error("Can't create new category: no more available flags");
    s->n_categories++;
  }
  // Readers may still hold the previous record's name, so it is kept until teardown.
  record->retired_next = previous;
  g_atomic_pointer_set(slot, record);
  g_mutex_unlock(&s->mutex);
}

guint32 zelk_debug_get_level_color_flags(guint32 flag) noexcept
{
  const Category *c = find_category(flag);
  return c ? c->color : 0;
}

const gchar *zelk_debug_level_get_name(guint32 flag) noexcept
{
  const Category *c = find_category(flag);
  return c ? c->name : "UNKNOWN";
}

const gchar *zelk_debug_create_debug_color(guint32 color) noexcept
{
  DebugState *s = state;
  if (!s || (g_atomic_int_get(&s->flags) & ZELK_DEBUG_FLAG_NO_COLOR))
    return "";
  return color_cached(s, color);
}

void zelk_debug_log_valist(guint32 level, const gchar *file, const gchar *func, guint line, const gchar *format,
                           va_list args) noexcept
{
  DebugState *s = state;
  if (!s || !format)
    return;
  gchar *message = nullptr;
  if (g_vasprintf(&message, format, args) < 0) {
    g_free(message);
    return;
  }
  LoggerList *list = logger_list_pin(s);
  for (guint i = 0; i < list->n; i++) {
    const Logger &e = list->entries[i];
    e.func(level, zelk_debug_get_basename(file), func, line, message, e.user_data);
  }
  logger_list_unref(list);
  g_free(message);
}

void zelk_debug_log(guint32 level, const gchar *file, const gchar *func, guint line, const gchar *format, ...) noexcept
{
  va_list args;
  va_start(args, format);
  zelk_debug_log_valist(level, file, func, line, format, args);
  va_end(args);
}

void zelk_debug_default_log(guint32 level, const gchar *file, const gchar *func, guint line, const gchar *message,
                            gpointer) noexcept
{
  DebugState *s = state;
  if (!s)
    return;
  fprintf(s->stream, "%s%-8s %s%s:%d,%s: %s%s\n",
          zelk_debug_create_debug_color(zelk_debug_get_level_color_flags(level)), zelk_debug_level_get_name(level),
          zelk_debug_create_debug_color(ZELK_DEBUG_COLOR_BOLD), file ? file : "(null)", static_cast<int>(line),
          func ? func : "(null)", zelk_debug_create_debug_color(ZELK_DEBUG_COLOR_RESET), message ? message : "(null)");
  fflush(s->stream);
}
