/* Start-up and the "zelk-core" option group. The option counters are process-wide,
 * so every parse runs in a child process of its own. */
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zelk/zelk-debug.h>
#include <zelk/zelk-init.h>

#include "ztest.h"

/* Parses "prog" plus the given arguments through a fresh context holding only the zelk-core group.
   argv_buf has room for 15 extra arguments, and a separate argv pointer is passed because parsing
   may rearrange or shorten the array. Parse errors are ignored. */
static void
parse_args (int extra_argc, const char *const *extra)
{
  gchar *argv_buf[16] = { (gchar *) "prog" };
  for (int i = 0; i < extra_argc; i++)
    argv_buf[i + 1] = (gchar *) extra[i];
  int argc = extra_argc + 1;
  gchar **argv = argv_buf;
  GOptionContext *context = g_option_context_new (NULL);
  g_option_context_add_group (context, zelk_core_get_option_group ());
  g_option_context_parse (context, &argc, &argv, NULL);
  g_option_context_free (context);
}

/* Runs body in a child whose standard output is returned; *status gets its exit code. */
static gchar *
in_child (void (*body) (const void *), const void *arg, int *status)
{
  int fds[2];
  if (pipe (fds) != 0)
    return NULL;
  /* Output still buffered here would otherwise be written a second time by the child. */
  fflush (stdout);
  pid_t pid = fork ();
  if (pid == 0) {
    close (fds[0]);
    dup2 (fds[1], STDOUT_FILENO);
    body (arg);
    fflush (stdout);
    /* Exit code 3 marks a body that returned normally, so an option that ends the process itself
       gives a different code. */
    _exit (3);
  }
  /* The parent closes its write end, so read returns end-of-file once the child is done. */
  close (fds[1]);
  GString *out = g_string_new ("");
  char buf[256];
  ssize_t n;
  while ((n = read (fds[0], buf, sizeof buf)) > 0)
    g_string_append_len (out, buf, n);
  close (fds[0]);
  int wstatus = 0;
  waitpid (pid, &wstatus, 0);
  *status = WIFEXITED (wstatus) ? WEXITSTATUS (wstatus) : -1;
  return g_string_free (out, FALSE);
}

static void
print_mask_after_v (const void *arg)
{
  const int n = *(const int *) arg;
  const char *args[8];
  for (int i = 0; i < n; i++)
    args[i] = "-v";
  parse_args (n, args);
  printf ("0x%08X", _active_debug);
}

static void
verbosity_masks (void)
{
  /* Judging by the rows, each -v adds six low bits: one gives 0x3F, two give 0xFFF and five give
     0x3FFFFFFF. Six or more set all 32 bits, and none leaves the mask at all ones. */
  static const struct {
    int count;
    const char *mask;
  } rows[] = {
    { 0, "0xFFFFFFFF" }, { 1, "0x0000003F" }, { 2, "0x00000FFF" },
    { 5, "0x3FFFFFFF" }, { 6, "0xFFFFFFFF" }, { 7, "0xFFFFFFFF" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
    int status = -1;
    gchar *out = in_child (print_mask_after_v, &rows[i].count, &status);
    ZT_EQ_INT (status, 3);
    ZT_EQ_STR (out, rows[i].mask);
    g_free (out);
  }
}

static void
parse_version_then_more (const void *arg)
{
  (void) arg;
  const char *args[] = { "--zelk-version", "-v" };
  parse_args (2, args);
}

static void
version_option (void)
{
  int status = -1;
  gchar *out = in_child (parse_version_then_more, NULL, &status);
  /* Status 0 rather than 3 shows that the version option ended the child during parsing, before
     the body could return. */
  ZT_EQ_INT (status, 0);
  ZT_EQ_STR (out, "ZelkLib Core version: 1.1.0\n");
  g_free (out);
}

static void
print_error_escape (const void *arg)
{
  const char *option = arg;
  zelk_debug_reset_flags ();
  /* &option serves as a one-element argument array; with NULL, nothing extra is parsed. */
  parse_args (option ? 1 : 0, &option);
  /* The brackets make an empty escape visible in the captured output. */
  printf ("[%s]", zelk_debug_create_debug_color (0x81));
}

static void
no_color_option (void)
{
  int status = -1;
  gchar *out = in_child (print_error_escape, "--zelk-debug-no-color", &status);
  ZT_EQ_STR (out, "[]");
  g_free (out);
  out = in_child (print_error_escape, NULL, &status);
  ZT_EQ_STR (out, "[\033[;31;1m]");
  g_free (out);
}

static GString *printed;

static void
capture_print (const gchar *text)
{
  g_string_append (printed, text);
}

static void
help_text (void)
{
  GOptionContext *context = g_option_context_new (NULL);
  g_option_context_add_group (context, zelk_core_get_option_group ());
  printed = g_string_new ("");
  /* g_print output goes to capture_print until the old handler is restored, which happens before
     any check runs. */
  GPrintFunc old = g_set_print_handler (capture_print);
  zelk_core_print_help (context);
  g_set_print_handler (old);
  const char *expected[] = {
    "--help-zelk-core", "Show Zelk Core Options", "Zelk Core Options",     "--zelk-version",
    "-v, --verbose",    "Set verbosity",          "--zelk-debug-no-color", "Disable coloring",
  };
  for (gsize i = 0; i < G_N_ELEMENTS (expected); i++)
    ZT_CONTAINS (printed->str, expected[i]);
  g_string_free (printed, TRUE);
  g_option_context_free (context);
  /* A NULL context is refused with a critical. */
  zelk_core_print_help (NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_core_print_help: assertion 'context' failed\n");
}

static void
initialised_at_load (void)
{
  /* Nothing was called: the constructor set everything up. */
  ZT_EQ_STR (zelk_debug_level_get_name (ZELK_DEBUG_INFO), "INFO");
  zelk_init (); /* a second start-up changes nothing */
  ZT_EQ_STR (zelk_debug_level_get_name (ZELK_DEBUG_DEEP_DBG), "DEEP-DBG");
}

const ZtCase zt_cases[] = {
  { "OptionGroup", "VerbosityMasks", verbosity_masks },
  { "OptionGroup", "VersionOption", version_option },
  { "OptionGroup", "NoColorOption", no_color_option },
  { "OptionGroup", "HelpText", help_text },
  { "OptionGroup", "InitialisedAtLoad", initialised_at_load },
  { NULL, NULL, NULL },
};
