/* Library start-up and the "zelk-core" option group. */
#ifndef ZELK_INIT_H
#define ZELK_INIT_H

#include <glib.h>
#include <zelk/zelk-macros.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

#define ZELK_CORE_VERSION_MAJOR 1
#define ZELK_CORE_VERSION_MINOR 1
#define ZELK_CORE_VERSION_MICRO 0

/* Run at load and unload; a program never needs to call them. */
void zelk_init (void) ZELK_NOEXCEPT;
void zelk_finalize (void) ZELK_NOEXCEPT;

GOptionGroup *zelk_core_get_option_group (void) ZELK_NOEXCEPT;
void zelk_core_print_help (GOptionContext *context) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_INIT_H */
