// Conventions shared by every library of the zelk C family: each source module includes
// this (through its library's private header) before anything else.
#pragma once

#include <glib.h>
// Guard messages name the bare C function, not the C++ signature.
#undef G_STRFUNC
#define G_STRFUNC __func__

#include <cstdarg>

#include "zelk/zelk-debug.h"
#include "zelk/zelk-error.h"

// The mask is a plain C global; read and write it atomically all the same.
static inline guint32 zelk_debug_active_mask() noexcept
{
  return __atomic_load_n(&_active_debug, __ATOMIC_RELAXED);
}

// One private logger per source module: the category is tested before any formatting.
#define ZELK_DEFINE_MODULE_LOGGER(name)                                                                                \
  G_GNUC_PRINTF(5, 6)                                                                                                  \
  static void name(guint32 level, const gchar *file, const gchar *func, guint line, const gchar *format, ...) noexcept \
  {                                                                                                                    \
    if ((level & zelk_debug_active_mask()) == 0)                                                                       \
      return;                                                                                                          \
    va_list args;                                                                                                      \
    va_start(args, format);                                                                                            \
    zelk_debug_log_valist(level, file, func, line, format, args);                                                      \
    va_end(args);                                                                                                      \
  }

// Calls a module logger with the caller's file, function and line.
#define ZELK_MODULE_LOG(logger, level, ...) ZELK_MODULE_LOG_AS(logger, __func__, level, __VA_ARGS__)

// The same, with the line named after `func`: a private helper logs under the public function it
// works for (passed down as `const gchar *func`, G_STRFUNC at the public entry), so every line names
// a function callers know.
#define ZELK_MODULE_LOG_AS(logger, func, level, ...) logger((level), __FILE__, (func), __LINE__, __VA_ARGS__)

// g_return_val_if_fail, but the message shows `text` where the checked code differs
// from the condition as callers know it (for example a size computed without wrapping).
#define zelk_return_val_if_fail_as(expr, text, val)                                                                    \
  G_STMT_START                                                                                                         \
  {                                                                                                                    \
    if (G_LIKELY(expr)) {                                                                                              \
    } else {                                                                                                           \
      g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, text);                                                         \
      return (val);                                                                                                    \
    }                                                                                                                  \
  }                                                                                                                    \
  G_STMT_END

// A missing pointer argument of a function that reports through a GError.
#define zelk_return_val_if_fail_with_error(expr, error, val)                                                           \
  G_STMT_START                                                                                                         \
  {                                                                                                                    \
    if (G_LIKELY(expr)) {                                                                                              \
    } else {                                                                                                           \
      g_set_error_literal((error), ZELK_CORE_ERROR, ZELK_CORE_ERROR_PARAMS, "Pointer parameters not set");             \
      g_return_if_fail_warning(G_LOG_DOMAIN, G_STRFUNC, #expr);                                                        \
      return (val);                                                                                                    \
    }                                                                                                                  \
  }                                                                                                                    \
  G_STMT_END
