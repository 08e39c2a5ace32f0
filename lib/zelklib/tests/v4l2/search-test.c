/* Device search by path, pattern and default locations; opening; the option group. */
#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <string.h>
#include <unistd.h>

#include <zelk/zelk-core.h>
#include <zelk/zelk-v4l2.h>

#include "fixture.h"
#include "ztest.h"

/* A fake node with one control at each path of a NULL-ended list. */
static void
load_nodes (const char *const *paths)
{
  /* The reset comes before the load, and the JSON below gives every listed path the same single
     Brightness control (id 0x00980900, max 9), which later tests look up by name. */
  fx_reset ();
  GString *json = g_string_new ("{\"devices\": [");
  /* Only the first entry gets an empty prefix, so {"a", "b"} builds {"devices": [{..a..},{..b..}]}
     and an empty list builds {"devices": []}. */
  for (gsize i = 0; paths[i]; i++)
    g_string_append_printf (json,
                            "%s{\"path\": \"%s\", \"controls\": [{\"id\": \"0x00980900\","
                            " \"type\": 1, \"name\": \"Brightness\", \"max\": 9}]}",
                            i ? "," : "", paths[i]);
  g_string_append (json, "]}");
  fx_load (json->str);
  g_string_free (json, TRUE);
}

/* Each table case loads its own nodes, runs the pattern search and checks the path found, the
   return value and, where given, the exact log. */
static void
test_find_device (void)
{
  static const struct {
    const char *pattern;
    /* At most two entries are ever filled, so the third slot is always NULL and ends the list that
       load_nodes walks. */
    const char *nodes[3];
    /* NULL here means the search must fail. */
    const char *found;
    /* NULL skips the log check, while "" demands that the call log nothing at all. */
    const char *log;
  } cases[] = {
    { "/dev/zt/video%d",
      { "/dev/zt/video2", "/dev/zt/video5" },
      "/dev/zt/video2",
      "DEBUG zelk_v4l2_find_device: Found v4l2 device at '/dev/zt/video2'\n" },
    { "/dev/zt/video%02u", { "/dev/zt/video5", "/dev/zt/video05" }, "/dev/zt/video05", NULL },
    { "/dev/zt/video%lld", { "/dev/zt/video3" }, "/dev/zt/video3", NULL },
    { "/dev/zt/video%hhd", { "/dev/zt/video4" }, "/dev/zt/video4", NULL },
    { "/dev/zt/video%zu", { "/dev/zt/video6" }, "/dev/zt/video6", NULL },
    { "/dev/zt/video%+d", { "/dev/zt/video+1" }, "/dev/zt/video+1", NULL },
    { "/dev/zt/video%.3u", { "/dev/zt/video008" }, "/dev/zt/video008", NULL },
    { "/dev/zt/video%-3d.", { "/dev/zt/video9  ." }, "/dev/zt/video9  .", NULL },
    { "/dev/zt/100%%/video%d", { "/dev/zt/100%/video1" }, "/dev/zt/100%/video1", NULL },
    { "/dev/zt/video%d", { "/dev/zt/video29" }, "/dev/zt/video29", NULL },
    { "/dev/zt/video%d",
      { "/dev/zt/video30" },
      NULL,
      "DEBUG zelk_v4l2_find_device: Unable to find device with pattern:'/dev/zt/video%d'\n" },
    { "/dev/zt/video7", { "/dev/zt/video7" }, "/dev/zt/video7", "" },
    { "/dev/zt/video7",
      { "/dev/zt/video1" },
      NULL,
      "WARNING zelk_v4l2_find_device: Unable to find device at:'/dev/zt/video7'\n" },
    { "/dev/zt/video%s",
      { "/dev/zt/video1" },
      NULL,
      "ERROR zelk_v4l2_find_device: Match '%s' does not utilise a 'd' or 'u' type specifier\n" },
    { "/dev/zt/video%08.2lx",
      { "/dev/zt/video1" },
      NULL,
      "ERROR zelk_v4l2_find_device: Match '%08.2lx' does not utilise a 'd' or 'u' type specifier\n" },
    { "/dev/zt/video%d_%u",
      { "/dev/zt/video1_1" },
      NULL,
      "ERROR zelk_v4l2_find_device: multiple format specifiers found, make sure to use only one "
      "'d' or 'u' type specifier\n" },
    { "/dev/zt/video%d%n",
      { "/dev/zt/video1" },
      NULL,
      "ERROR zelk_v4l2_find_device: multiple format specifiers found, make sure to use only one "
      "'d' or 'u' type specifier\n" },
    { "/dev/zt/video%*d",
      { "/dev/zt/video1" },
      NULL,
      "ERROR zelk_v4l2_find_device: Match '%*d' is not supported: use a 'd' or 'u' conversion "
      "without '*', '#', 'L' or a width over 4096\n" },
    { "/dev/zt/video%.*u",
      { "/dev/zt/video1" },
      NULL,
      "ERROR zelk_v4l2_find_device: Match '%.*u' is not supported: use a 'd' or 'u' conversion "
      "without '*', '#', 'L' or a width over 4096\n" },
    { "/dev/zt/video%#d",
      { "/dev/zt/video1" },
      NULL,
      "ERROR zelk_v4l2_find_device: Match '%#d' is not supported: use a 'd' or 'u' conversion "
      "without '*', '#', 'L' or a width over 4096\n" },
    { "/dev/zt/video%Ld",
      { "/dev/zt/video1" },
      NULL,
      "ERROR zelk_v4l2_find_device: Match '%Ld' is not supported: use a 'd' or 'u' conversion "
      "without '*', '#', 'L' or a width over 4096\n" },
    { "/dev/zt/video%99999999999999999999d",
      { "/dev/zt/video1" },
      NULL,
      "ERROR zelk_v4l2_find_device: Match '%99999999999999999999d' is not supported: use a 'd' "
      "or 'u' conversion without '*', '#', 'L' or a width over 4096\n" },
  };
  /* Taken together, the cases show how a pattern is expanded. video2 and video5 yield video2.
     "%02u" matches video05 and not video5, because 5 prints as "05". "%-3d." pads 9 to "9  .", and
     "%%" stays a literal percent. video29 is found but video30 is not, which puts 29 at the top of
     the numbers tried. */
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    load_nodes (cases[i].nodes);
    gchar *found = NULL;
    /* The capture brackets only the search call, so the log holds just its messages. */
    zt_debug_begin ();
    gboolean ok = zelk_v4l2_find_device (cases[i].pattern, &found);
    gchar *log = zt_debug_end ();
    /* The path and the return value must agree: ok is TRUE exactly when a path is expected, and
       g_strcmp0 counts two NULLs as equal. */
    if (g_strcmp0 (found, cases[i].found) != 0 || ok != (cases[i].found != NULL))
      zt_fail (__FILE__, __LINE__, "%s: found %s", cases[i].pattern, found ? found : "nothing");
    if (cases[i].log)
      ZT_EQ_STR (log, cases[i].log);
    g_free (log);
    /* found stays NULL when nothing matched, and g_free accepts that. */
    g_free (found);
  }
}

/* Each call breaks one guard and must return FALSE or NULL with exactly the quoted CRITICAL
   message. */
static void
test_find_device_preconditions (void)
{
  /* A non-NULL string makes &set an out-pointer that already points somewhere; the asserted
     messages show that this is rejected just as a NULL out-pointer is at the next call. */
  gchar *set = g_strdup ("x");
  ZT_CHECK (!zelk_v4l2_find_device ("/dev/video%d", &set));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_find_device: assertion "
                  "'filename && ZELK_DOUBLE_PTR_CHECK(found_name)' failed\n");
  ZT_CHECK (!zelk_v4l2_find_device (NULL, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_find_device: assertion "
                  "'filename && ZELK_DOUBLE_PTR_CHECK(found_name)' failed\n");
  ZT_CHECK (!zelk_v4l2_video_dev_search (&set));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_video_dev_search: assertion 'ZELK_DOUBLE_PTR_CHECK(devloc)' failed\n");
  /* The same non-NULL pointer is reused as an already set device out-pointer. */
  ZelkV4l2Dev *dev = (ZelkV4l2Dev *) set;
  ZT_CHECK (!zelk_v4l2_open_device ("/dev/video0", &dev));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_open_device: assertion 'loc && ZELK_DOUBLE_PTR_CHECK(dev)' failed\n");
  ZT_CHECK (!zelk_v4l2_video_dev_search_and_open (NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_video_dev_search_and_open: assertion "
                  "'ZELK_DOUBLE_PTR_CHECK(dev)' failed\n");
  ZT_CHECK (!zelk_v4l2_find_and_open_device (NULL, &dev));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_find_and_open_device: assertion "
                  "'filename && ZELK_DOUBLE_PTR_CHECK(dev)' failed\n");
  ZT_CHECK (zelk_v4l2_get_option_group (NULL) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_option_group: assertion 'opts' failed\n");
  ZT_CHECK (zelk_v4l2_get_dev (NULL) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_dev: assertion 'opts' failed\n");
  /* Freeing NULL options only logs the CRITICAL. */
  zelk_v4l2_free_v4l2_options (NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_free_v4l2_options: assertion 'opts' failed\n");
  g_free (set);
}

/* A path that exists but is not a character device is found, and not opened. */
static void
test_regular_file (void)
{
  /* The temporary file lives outside the fake nodes, so the calls reach a real regular file. */
  fx_reset ();
  gchar *path = NULL;
  int fd = g_file_open_tmp ("zt-video-XXXXXX", &path, NULL);
  ZT_CHECK (fd >= 0);
  /* Only the path is needed, so the descriptor is closed at once. */
  close (fd);
  gchar *found = NULL;
  /* A pattern without a conversion is looked up as a plain path, and an existing file counts as
     found whatever its type. */
  ZT_CHECK (zelk_v4l2_find_device (path, &found));
  ZT_EQ_STR (found, path);
  ZelkV4l2Dev *dev = NULL;
  /* Both opens share one capture, so the expected log has the INFO line twice: find_and_open gets
     as far as open_device before failing. */
  zt_debug_begin ();
  ZT_CHECK (!zelk_v4l2_open_device (path, &dev));
  ZT_CHECK (!zelk_v4l2_find_and_open_device (path, &dev));
  gchar *log = zt_debug_end ();
  gchar *expected = g_strdup_printf ("INFO zelk_v4l2_open_device: Unable to open device at:'%s'\n"
                                     "INFO zelk_v4l2_open_device: Unable to open device at:'%s'\n",
                                     path, path);
  ZT_EQ_STR (log, expected);
  /* dev stays NULL after both failed opens. */
  ZT_CHECK (dev == NULL);
  g_free (expected);
  g_free (log);
  g_free (found);
  /* The file is unlinked while path is still valid, and only then freed. */
  g_unlink (path);
  g_free (path);
}

/* The pattern "%u" reaches video3, and the fixture's call counters show one open during the search
   and open, and one close once the only reference is dropped. */
static void
test_open_device (void)
{
  static const char *const nodes[] = { "/dev/zt/video3", NULL };
  load_nodes (nodes);
  ZelkV4l2Dev *dev = NULL;
  ZT_CHECK (zelk_v4l2_find_and_open_device ("/dev/zt/video%u", &dev));
  /* The device id 3 is read back from the opened object, tying it to the number in the path. */
  ZT_EQ_INT (fx_get_int (dev, "device-id"), 3);
  ZT_EQ_UINT (zelk_v4l2_get_control_id (dev, "Brightness"), 0x00980900);
  ZT_EQ_UINT (fx_count_calls ("/dev/zt/video3", "open"), 1);
  zelk_v4l2_device_unref (dev);
  ZT_EQ_UINT (fx_count_calls ("/dev/zt/video3", "close"), 1);
}

/* With standard input closed the node's descriptor would be 0, which the object takes for
 * "none": it is moved above 2 and still closed at the end. */
static void
test_open_device_without_stdin (void)
{
  static const char *const nodes[] = { "/dev/zt/video1", NULL };
  load_nodes (nodes);
  /* The duplicate keeps standard input alive so that dup2 can restore it at the end. */
  int saved = dup (0);
  /* With 0 closed, it is the lowest free descriptor, so the node's open receives 0. */
  close (0);
  ZelkV4l2Dev *dev = NULL;
  ZT_CHECK (zelk_v4l2_open_device ("/dev/zt/video1", &dev));
  /* Descriptor 0 is free again once the open returns, so the object no longer holds it. */
  ZT_CHECK (fcntl (0, F_GETFD) == -1 && errno == EBADF);
  ZT_EQ_UINT (zelk_v4l2_get_control_id (dev, "Brightness"), 0x00980900);
  zelk_v4l2_device_unref (dev);
  /* Two closes are counted: the original descriptor 0 and the moved one released by unref. */
  ZT_EQ_UINT (fx_count_calls ("/dev/zt/video1", "close"), 2);
  /* Every descriptor of the node is gone: the next open is the lowest again. */
  int fd = open ("/dev/zt/video1", O_RDWR);
  ZT_EQ_INT (fd, 0);
  close (fd);
  /* Standard input is put back before the duplicate is closed. */
  dup2 (saved, 0);
  close (saved);
}

/* A fresh context gets the library's group and a fake argv of "prog" plus one optional argument;
   the context takes ownership of the group and frees it with itself. */
static gboolean
parse_args (ZelkV4l2Options *opts, const char *arg, GError **error)
{
  GOptionContext *context = g_option_context_new (NULL);
  g_option_context_add_group (context, zelk_v4l2_get_option_group (opts));
  /* The array is writable and passed through a separate pointer, because g_option_context_parse
     may rewrite argc and argv. */
  gchar *argv_storage[] = { (gchar *) "prog", (gchar *) arg, NULL };
  gchar **argv = argv_storage;
  /* With no argument, argc is 1, so no --device is seen and the group falls back to its default
     behaviour. */
  gint argc = arg ? 2 : 1;
  gboolean ok = g_option_context_parse (context, &argc, &argv, error);
  g_option_context_free (context);
  return ok;
}

static void
test_option_group (void)
{
  /* With nodes 3 and 1, an explicit path picks 3 while the "%d" pattern picks 1, the lowest
     number. */
  static const char *const nodes[] = { "/dev/zt/video3", "/dev/zt/video1", NULL };
  load_nodes (nodes);
  static const struct {
    const char *arg;
    gint id;
    const char *error;
  } cases[] = {
    { "--device=/dev/zt/video3", 3, NULL },
    { "--device=/dev/zt/video%d", 1, NULL },
    { "--device=/dev/zt/none", -1, "Unable to open device at '/dev/zt/none'" },
    { "--device=/dev/zt/video%s", -1, "Unable to open device at '/dev/zt/video%s'" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    ZelkV4l2Options *opts = zelk_v4l2_new_v4l2_options ();
    GError *error = NULL;
    zt_debug_begin ();
    gboolean ok = parse_args (opts, cases[i].arg, &error);
    /* The log is captured only to keep it out of the output, and is dropped unread. */
    g_free (zt_debug_end ());
    ZelkV4l2Dev *dev = zelk_v4l2_get_dev (opts);
    if (cases[i].error) {
      ZT_CHECK (!ok);
      ZT_CHECK (dev == NULL);
      ZT_CHECK (error && error->domain == ZELK_V4L2_ERROR && error->code == 0);
      ZT_EQ_STR (error ? error->message : NULL, cases[i].error);
    } else {
      ZT_CHECK (ok);
      ZT_CHECK (error == NULL);
      /* -2 stands for "no device", so it cannot match any expected id. */
      ZT_EQ_INT (dev ? fx_get_int (dev, "device-id") : -2, cases[i].id);
    }
    g_clear_error (&error);
    /* The options are freed before dev is used, which checks that get_dev returned a reference of
       its own. */
    zelk_v4l2_free_v4l2_options (opts);
    /* The reference handed out outlives the options. */
    if (dev)
      ZT_EQ_UINT (zelk_v4l2_get_control_id (dev, "Brightness"), 0x00980900);
    zelk_v4l2_device_unref (dev);
  }

  /* The first help lists only the main group, which advertises --help-zelk-v4l2; asking for this
     group instead shows its -d/--device entry and description. */
  ZelkV4l2Options *opts = zelk_v4l2_new_v4l2_options ();
  GOptionGroup *group = zelk_v4l2_get_option_group (opts);
  GOptionContext *context = g_option_context_new (NULL);
  g_option_context_add_group (context, group);
  gchar *help = g_option_context_get_help (context, FALSE, NULL);
  ZT_CONTAINS (help, "--help-zelk-v4l2");
  ZT_CONTAINS (help, "Show Zelk V4l2 Options");
  g_free (help);
  help = g_option_context_get_help (context, FALSE, group);
  ZT_CONTAINS (help, "Zelk V4l2 Options");
  ZT_CONTAINS (help, "-d, --device=<DEVICE_PATH>");
  ZT_CONTAINS (help, "Set device path. If not set the default paths will be tested");
  g_free (help);
  g_option_context_free (context);
  zelk_v4l2_free_v4l2_options (opts);
}

/* The default locations, in a private /dev where the host's own nodes cannot answer. */
static gboolean
enter_private_dev (void)
{
  /* The shim returns NULL once the private namespace is entered, or else a reason kept in a static
     string, which stays valid for zt_skip. */
  const char *why = fx_private_dev ();
  if (why)
    zt_skip (why);
  /* TRUE only when the private /dev is in place. */
  return why == NULL;
}

/* The failure log fixes the search order: /dev/vx6600_video%d, then /dev/zelk/video%d, then
   /dev/video%d. The first pattern with any match wins, and number 30 is out of range even for
   /dev/video. */
static void
test_default_search (void)
{
  if (!enter_private_dev ())
    return;
  static const struct {
    /* At most three nodes are used, so the fourth slot always ends the list. */
    const char *nodes[4];
    const char *found;
  } cases[] = {
    { { "/dev/video1", "/dev/zelk/video4", "/dev/vx6600_video7" }, "/dev/vx6600_video7" },
    { { "/dev/video1", "/dev/zelk/video4" }, "/dev/zelk/video4" },
    { { "/dev/video29", "/dev/zelk/video30" }, "/dev/video29" },
    { { "/dev/video30" }, NULL },
    { { NULL }, NULL },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    load_nodes (cases[i].nodes);
    gchar *found = NULL;
    zt_debug_begin ();
    gboolean ok = zelk_v4l2_video_dev_search (&found);
    gchar *log = zt_debug_end ();
    ZT_EQ_STR (found, cases[i].found);
    ZT_EQ_INT (ok, cases[i].found != NULL);
    /* On success the found line only has to be contained in the log, since misses on earlier
       patterns may come before it. */
    if (found) {
      gchar *line = g_strdup_printf ("DEBUG zelk_v4l2_video_dev_search: Found video dev at '%s'\n", found);
      ZT_CONTAINS (log, line);
      g_free (line);
    } else {
      /* On failure the whole log is exact: one DEBUG miss per pattern in search order, then the
         WARNING. */
      ZT_EQ_STR (log,
                 "DEBUG zelk_v4l2_find_device: Unable to find device with pattern:'/dev/vx6600_video%d'\n"
                 "DEBUG zelk_v4l2_find_device: Unable to find device with pattern:'/dev/zelk/video%d'\n"
                 "DEBUG zelk_v4l2_find_device: Unable to find device with pattern:'/dev/video%d'\n"
                 "WARNING zelk_v4l2_video_dev_search: No video devices found at the default locations\n");
    }
    g_free (log);
    g_free (found);
  }
}

static void
test_default_search_and_open (void)
{
  if (!enter_private_dev ())
    return;
  static const char *const nodes[] = { "/dev/zelk/video2", NULL };
  load_nodes (nodes);

  /* Without "--device" the option group opens the first default node. */
  ZelkV4l2Options *opts = zelk_v4l2_new_v4l2_options ();
  GError *error = NULL;
  /* No argument is given, so the group has to search the default paths on its own. */
  ZT_CHECK (parse_args (opts, NULL, &error));
  ZelkV4l2Dev *dev = zelk_v4l2_get_dev (opts);
  ZT_EQ_INT (dev ? fx_get_int (dev, "device-id") : -2, 2);
  zelk_v4l2_device_unref (dev);
  zelk_v4l2_free_v4l2_options (opts);

  /* No node at all. */
  fx_reset ();
  opts = zelk_v4l2_new_v4l2_options ();
  zt_debug_begin ();
  /* Parsing fails when the default search finds nothing, and it reports a ZELK_V4L2_ERROR with
     code 0. */
  ZT_CHECK (!parse_args (opts, NULL, &error));
  g_free (zt_debug_end ());
  ZT_CHECK (error && error->domain == ZELK_V4L2_ERROR && error->code == 0);
  ZT_EQ_STR (error ? error->message : NULL, "Failed to find device in default device paths");
  g_clear_error (&error);
  ZT_CHECK (zelk_v4l2_get_dev (opts) == NULL);
  zelk_v4l2_free_v4l2_options (opts);

  /* A default path that is a plain file is found and fails to open. */
  ZT_CHECK (g_file_set_contents ("/dev/video0", "", 0, NULL));
  dev = NULL;
  zt_debug_begin ();
  ZT_CHECK (!zelk_v4l2_video_dev_search_and_open (&dev));
  gchar *log = zt_debug_end ();
  /* The log is checked with contains, because the misses on the patterns searched earlier come
     before these lines. */
  ZT_CONTAINS (log, "INFO zelk_v4l2_open_device: Unable to open device at:'/dev/video0'\n"
                    "WARNING zelk_v4l2_video_dev_search_and_open: Failed to open dev '/dev/video0'\n");
  g_free (log);
  ZT_CHECK (dev == NULL);
}

/* The runner's table pairs a suite and a case name with each test and ends with an all-NULL entry. */
const ZtCase zt_cases[] = {
  { "V4l2Search", "FindDevice", test_find_device },
  { "V4l2Search", "FindDevicePreconditions", test_find_device_preconditions },
  { "V4l2Search", "RegularFile", test_regular_file },
  { "V4l2Search", "OpenDevice", test_open_device },
  { "V4l2Search", "OpenDeviceWithoutStdin", test_open_device_without_stdin },
  { "V4l2Search", "OptionGroup", test_option_group },
  { "V4l2Search", "DefaultSearch", test_default_search },
  { "V4l2Search", "DefaultSearchAndOpen", test_default_search_and_open },
  { NULL, NULL, NULL },
};
