/* The error domain of the core library. */
#ifndef ZELK_ERROR_H
#define ZELK_ERROR_H

#include <glib.h>
#include <zelk/zelk-macros.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

#define ZELK_CORE_ERROR (zelk_core_error_quark ())

typedef enum {
  /* A code is read only together with the ZELK_CORE_ERROR domain; PARAMS is 0, so a zero code is
     an error too. */
  ZELK_CORE_ERROR_PARAMS = 0,
  ZELK_CORE_ERROR_NET = 1,
  ZELK_CORE_ERROR_PARSE = 2,
  ZELK_CORE_ERROR_ARRAY_ELEMENTS = 3,
  ZELK_CORE_ERROR_IOCTL = 4
} ZelkCoreError;

GQuark zelk_core_error_quark (void) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_ERROR_H */
