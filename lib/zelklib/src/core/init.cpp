// Library start-up at load, teardown at unload, and the "zelk-core" option group.
#include "core-private.hpp"

#include <cstdlib>

#include "zelk/zelk-init.h"

namespace {

// Guards zelk_init and zelk_finalize, so calls from the load-time constructor and from the
// application each take effect only once per state change.
gboolean initialised;
gint verbose_count;       // occurrences of -v over every parse in the process
gboolean debug_no_color;  // --zelk-debug-no-color

// Six bits per group: five -v flags cover bits 0 to 29, and a sixth group would run past bit 31,
// so from kAllGroups on every bit is set instead.
constexpr guint kGroupBits = 6;
constexpr gint kAllGroups = 6;

gboolean print_version(const gchar *, const gchar *, gpointer, GError **)
{
  g_print("ZelkLib Core version: %d.%d.%d\n", ZELK_CORE_VERSION_MAJOR, ZELK_CORE_VERSION_MINOR,
          ZELK_CORE_VERSION_MICRO);
  // The whole process ends here, so option parsing never returns to the caller.
  exit(0);
}

gboolean count_verbose(const gchar *, const gchar *, gpointer, GError **)
{
  verbose_count++;
  return TRUE;
}

// Each -v enables one more 6-bit group of categories, starting with errors.
guint32 verbosity_mask(gint n)
{
  // For example, n = 2 gives 0x3F | (0x3F << 6) = 0xFFF, and n = 0 gives 0.
  if (n >= kAllGroups)
    return 0xFFFFFFFFu;
  guint32 mask = 0;
  for (gint i = 0; i < n; i++)
    mask |= 0x3Fu << (kGroupBits * i);
  return mask;
}

gboolean zelk_core_post_parse_hook(GOptionContext *, GOptionGroup *, gpointer, GError **)
{
  // The flags are rewritten on every parse, so a parse without --zelk-debug-no-color sets them
  // back to 0.
  zelk_debug_set_flags(debug_no_color ? ZELK_DEBUG_FLAG_NO_COLOR : 0);
  // The mask changes only when -v was seen. Because the count accumulates across parses, a second
  // parse with one more -v enables one more group.
  if (verbose_count > 0)
    zelk_debug_set_active_debug(verbosity_mask(verbose_count));
  return TRUE;
}

// Runs when the library is loaded, so the library is already set up before main. Explicit
// zelk_init calls then return at once.
__attribute__((constructor)) void _zelk_core_constructor()
{
  zelk_init();
}

__attribute__((destructor)) void _zelk_core_destructor()
{
  zelk_finalize();
}

}  // namespace

void zelk_init(void) noexcept
{
  if (initialised)
    return;
  initialised = TRUE;
  // Teardown in zelk_finalize runs debug before allocator, the reverse of this setup order.
  _zelk_allocator_init();
  _zelk_debug_init();
  _zelk_value_init();
}

void zelk_finalize(void) noexcept
{
  if (!initialised)
    return;
  initialised = FALSE;
  _zelk_debug_finalize();
  _zelk_allocator_finalize();
}

GOptionGroup *zelk_core_get_option_group(void) noexcept
{
  // The entries write into file-level state, so every group returned here shares the same verbose
  // count and colour flag.
  static const GOptionEntry entries[] = {
      {"zelk-version", 0, G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(print_version),
       "Print the ZelkLib Core version and exit", nullptr},
      {"verbose", 'v', G_OPTION_FLAG_NO_ARG, G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(count_verbose),
       "Set verbosity", nullptr},
      {"zelk-debug-no-color", 0, 0, G_OPTION_ARG_NONE, &debug_no_color, "Disable coloring", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  GOptionGroup *group =
      g_option_group_new("zelk-core", "Zelk Core Options", "Show Zelk Core Options", nullptr, nullptr);
  g_option_group_add_entries(group, entries);
  g_option_group_set_parse_hooks(group, nullptr, zelk_core_post_parse_hook);
  return group;
}

void zelk_core_print_help(GOptionContext *context) noexcept
{
  g_return_if_fail(context);
  // With main_help FALSE, GLib includes the help of every group in the context, not just the main
  // one.
  gchar *help = g_option_context_get_help(context, FALSE, nullptr);
  g_print("%s", help);
  g_free(help);
}
