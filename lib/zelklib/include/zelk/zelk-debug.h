/* The debug log of the zelk C libraries: categories, colours and logging functions. */
#ifndef ZELK_DEBUG_H
#define ZELK_DEBUG_H

#include <stdarg.h>
#include <glib.h>
#include <zelk/zelk-macros.h>

/* Every non-zero level is one distinct bit (0x1, 0x40, 0x1000, 0x1000000, 0x40000000), so levels
   combine with | into the guint32 masks that zelk_debug_set_active_debug and _active_debug use,
   and a mask is tested with &; NONE sets no bit and so selects nothing. */
G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

typedef enum {
  ZELK_DEBUG_NONE = 0,
  ZELK_DEBUG_ERROR = 0x1,
  ZELK_DEBUG_WARNING = 0x40,
  ZELK_DEBUG_INFO = 0x1000,
  ZELK_DEBUG_DEBUG = 0x1000000,
  ZELK_DEBUG_DEEP_DBG = 0x40000000
} ZelkDebugLevel;

/* Bits of the flags word. */
#define ZELK_DEBUG_FLAG_NO_COLOR 0x1u

/* Colour flags: bits 0-2 foreground, bits 3-5 background, then attributes. */
typedef guint32 ZelkDebugColorFlags;
/* Attributes start at bit 7, above the six colour bits 0-5; for example foreground 2, background 4
   and bold give 2 | (4 << 3) | 0x80 = 0xA2. */
#define ZELK_DEBUG_COLOR_BOLD 0x80u
#define ZELK_DEBUG_COLOR_UNDERLINE 0x100u
#define ZELK_DEBUG_COLOR_REVERSE 0x200u
/* RESET has every bit set, so it also matches every colour and attribute bit; only a comparison of
   the whole value tells it apart from a combination. */
#define ZELK_DEBUG_COLOR_RESET 0xFFFFFFFFu

/* The message arrives already formatted, and user_data is the pointer given when the function was
   added. */
typedef void (*ZelkDebugLogFunc) (guint32 level, const gchar *file, const gchar *func, guint line,
                                  const gchar *message, gpointer user_data);

/* Categories whose flag is set here are logged; all are at start-up. */
extern guint32 _active_debug;

void zelk_debug_set_active_debug (guint32 mask) ZELK_NOEXCEPT;
void zelk_debug_set_flags (guint32 flags) ZELK_NOEXCEPT;
void zelk_debug_reset_flags (void) ZELK_NOEXCEPT;

void zelk_debug_add_logging_function (ZelkDebugLogFunc func, gpointer user_data,
                                      GDestroyNotify destroy) ZELK_NOEXCEPT;
/* Only the function is passed, so one function added twice with different user_data cannot be told
   apart here. */
void zelk_debug_remove_logging_function (ZelkDebugLogFunc func) ZELK_NOEXCEPT;

void zelk_debug_set_logging_level (guint32 flag, const gchar *name, guint32 color) ZELK_NOEXCEPT;
guint32 zelk_debug_get_level_color_flags (guint32 flag) ZELK_NOEXCEPT;
const gchar *zelk_debug_level_get_name (guint32 flag) ZELK_NOEXCEPT;
const gchar *zelk_debug_create_debug_color (guint32 color) ZELK_NOEXCEPT;

/* G_GNUC_PRINTF(5, 0) lets the compiler check the format string (parameter 5) against nothing,
   because the arguments come as a va_list. */
void zelk_debug_log_valist (guint32 level, const gchar *file, const gchar *func, guint line,
                            const gchar *format, va_list args) ZELK_NOEXCEPT G_GNUC_PRINTF (5, 0);
void zelk_debug_log (guint32 level, const gchar *file, const gchar *func, guint line,
                     const gchar *format, ...) ZELK_NOEXCEPT G_GNUC_PRINTF (5, 6);

/* Has the ZelkDebugLogFunc signature, so it can be passed to zelk_debug_add_logging_function. */
void zelk_debug_default_log (guint32 level, const gchar *file, const gchar *func, guint line,
                             const gchar *message, gpointer user_data) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_DEBUG_H */
