/* The device object: names from the path, properties, control tables and labels. */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <zelk/zelk-core.h>
#include <zelk/zelk-v4l2.h>

#include "fixture.h"
#include "ztest.h"

/* Six controls in two classes, in the driver's (ascending) order. "Dup" names two of them;
 * one name fills all 32 bytes of the kernel's field, with no terminating NUL. */
static const char *const kNode =
    "{\"devices\": [{\"path\": \"/dev/video0\", \"controls\": ["
    "{\"id\": \"0x00980900\", \"type\": 1, \"name\": \"Brightness\", \"max\": 255},"
    "{\"id\": \"0x00980A01\", \"type\": 1, \"name\": \"Gain\", \"max\": 100},"
    "{\"id\": \"0x00980A02\", \"type\": 1, \"name\": \"A Control Name Of Exactly 32 Bytes And More\"},"
    "{\"id\": \"0x00981B00\", \"type\": 2, \"name\": \"Dup\", \"max\": 1},"
    "{\"id\": \"0x009A0901\", \"type\": 5, \"name\": \"Exposure\", \"max\": 5000000000},"
    "{\"id\": \"0x009A0902\", \"type\": 1, \"name\": \"Dup\", \"max\": 7}"
    "]}]}";

/* Each test that uses it starts from a fresh fake node holding only kNode's six controls, opened
   as /dev/video0. */
static ZelkV4l2Dev *
open_node (void)
{
  fx_reset ();
  fx_load (kNode);
  return fx_open ("/dev/video0");
}

/* Class lists hold pointers to the cached query records; this reads the control id of one link. */
static guint32
id_of (const GList *link)
{
  return ((const struct v4l2_query_ext_ctrl *) link->data)->id;
}

static void
test_path_names (void)
{
  /* The name is the text after the last slash; the id is the trailing decimal number, or -1 when
     there is none or it passes G_MAXINT32, so 2147483647 is kept while 2147483648 gives -1, and
     leading zeros drop (007 gives 7). */
  static const struct {
    const char *path;
    const char *name;
    gint id;
  } cases[] = {
    { "/dev/video3", "video3", 3 },
    { "/dev/vx6600_video12", "vx6600_video12", 12 },
    { "/dev/zelk/video0", "video0", 0 },
    { "/dev/video007", "video007", 7 },
    { "/dev/video", "video", -1 },
    { "/dev/video2147483647", "video2147483647", 2147483647 },
    { "/dev/video2147483648", "video2147483648", -1 },
    { "3", "3", -1 },
  };
  fx_reset ();
  fx_load (kNode);
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    /* A new descriptor each round, since the device object takes the one it is given and closes it
       on unref. */
    int fd = open ("/dev/video0", O_RDWR);
    /* The debug capture covers creation only: exactly one "Parsed devid" line when an id is found,
       nothing otherwise. */
    zt_debug_begin ();
    /* The descriptor is passed as guint, the type of the "fd" property. */
    ZelkV4l2Dev *dev = zelk_v4l2_create_device ((guint) fd, cases[i].path);
    gchar *log = zt_debug_end ();
    /* Both getters return copies, freed at the end of the round. */
    gchar *name = fx_get_string (dev, "device-name");
    gchar *path = fx_get_string (dev, "device-path");
    ZT_EQ_STR (name, cases[i].name);
    ZT_EQ_STR (path, cases[i].path);
    ZT_EQ_INT (fx_get_int (dev, "device-id"), cases[i].id);
    if (cases[i].id >= 0) {
      gchar *line = g_strdup_printf ("DEBUG extract_dev_info_from_path: Parsed devid %d\n", cases[i].id);
      ZT_EQ_STR (log, line);
      g_free (line);
    } else {
      ZT_EQ_STR (log, "");
    }
    g_free (log);
    g_free (name);
    g_free (path);
    zelk_v4l2_device_unref (dev);
  }
}

static void
test_properties (void)
{
  static const struct {
    const char *name;
    const char *nick;
    const char *blurb;
    GParamFlags flags;
  } cases[] = {
    { "device-path", "Device path", "The path to the v4l2 device",
      G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY },
    { "fd", "File descriptor", "The device file descriptor", G_PARAM_WRITABLE | G_PARAM_CONSTRUCT_ONLY },
    { "device-id", "Device ID",
      "The suffix number of a device path, e.g. /dev/video3 would return 3. -1 for no valid id",
      G_PARAM_READABLE },
    { "device-name", "Device name", "The device name, e.g. for /dev/video3 the device name is video3",
      G_PARAM_READABLE },
  };
  /* The class must be referenced to look up its param specs; it is released after the checks. */
  GObjectClass *klass = g_type_class_ref (ZELK_TYPE_V4L2_DEV);
  ZT_EQ_STR (g_type_name (ZELK_TYPE_V4L2_DEV), "ZelkV4l2Dev");
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    GParamSpec *spec = g_object_class_find_property (klass, cases[i].name);
    ZT_CHECK (spec != NULL);
    /* Skipping avoids reading a missing spec after the failed check. */
    if (!spec)
      continue;
    ZT_EQ_STR (g_param_spec_get_nick (spec), cases[i].nick);
    ZT_EQ_STR (g_param_spec_get_blurb (spec), cases[i].blurb);
    /* Only the read, write and construct-only bits are compared, so any other flags the specs
       carry do not matter. */
    ZT_EQ_UINT (spec->flags & (G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY), cases[i].flags);
  }
  /* device-id spans -1 to G_MAXINT32 with -1 as its default, matching the path parsing above. */
  GParamSpecInt *id = G_PARAM_SPEC_INT (g_object_class_find_property (klass, "device-id"));
  ZT_EQ_INT (id->minimum, -1);
  ZT_EQ_INT (id->maximum, G_MAXINT32);
  ZT_EQ_INT (id->default_value, -1);
  GParamSpecUInt *fd = G_PARAM_SPEC_UINT (g_object_class_find_property (klass, "fd"));
  ZT_EQ_UINT (fd->maximum, 4294967295u);
  g_type_class_unref (klass);

  /* GLib refuses to read the write-only descriptor. */
  ZelkV4l2Dev *dev = open_node ();
  /* 77 is a marker: GLib refuses to read the write-only property, logs a warning and leaves the
     variable as it was. */
  guint value = 77;
  g_object_get (dev, "fd", &value, NULL);
  gchar *log = zt_take_glib_log ();
  ZT_CONTAINS (log, "WARNING ");
  ZT_CONTAINS (log, "'fd'");
  ZT_CONTAINS (log, "not readable");
  g_free (log);
  ZT_EQ_UINT (value, 77);
  zelk_v4l2_device_unref (dev);
}

static void
test_control_tables (void)
{
  ZelkV4l2Dev *dev = open_node ();
  const struct v4l2_query_ext_ctrl *q = NULL;
  /* A hit fills q with a pointer into the device's cached records. */
  ZT_CHECK (zelk_v4l2_lookup_qctrl_by_name (dev, "Gain", &q));
  ZT_EQ_UINT (q->id, 0x00980A01);
  ZT_EQ_INT (q->maximum, 100);
  q = NULL;
  ZT_CHECK (zelk_v4l2_lookup_qctrl_by_id (dev, 0x009A0901, &q));
  ZT_EQ_STR ((const char *) q->name, "Exposure");
  /* The 64-bit maximum survives: 5000000000 does not fit in 32 bits. */
  ZT_EQ_INT (q->maximum, 5000000000LL);

  /* A repeated name resolves to the later control; an absent one to 0xFFFFFFFF. */
  ZT_EQ_UINT (zelk_v4l2_get_control_id (dev, "Dup"), 0x009A0902);
  ZT_EQ_UINT (zelk_v4l2_get_control_id (dev, "Missing"), 0xFFFFFFFFu);
  q = NULL;
  /* A miss returns FALSE and leaves q untouched. */
  ZT_CHECK (!zelk_v4l2_lookup_qctrl_by_name (dev, "Missing", &q));
  ZT_CHECK (q == NULL);
  /* 0x00980901 is not among the six ids. */
  ZT_CHECK (!zelk_v4l2_lookup_qctrl_by_id (dev, 0x00980901, &q));
  /* Names are cut to the kernel's 32 bytes. */
  ZT_EQ_UINT (zelk_v4l2_get_control_id (dev, "A Control Name Of Exactly 32 Byt"), 0x00980A02);
  /* The full 43-byte name matches nothing, since only its first 32 bytes, with no NUL, are kept. */
  ZT_EQ_UINT (zelk_v4l2_get_control_id (dev, "A Control Name Of Exactly 32 Bytes And More"), 0xFFFFFFFFu);

  /* Two classes whose lists hold their controls newest first. */
  for (int load = 0; load < 2; load++) {
    /* The second pass loads the controls again; counts and order must come out the same, so a
       reload must not add entries. */
    if (load == 1)
      zelk_v4l2_load_device_controls (dev);
    /* A class is found from any id in it by the upper 16 bits: 0x00980001 belongs to 0x00980000. */
    ZelkV4l2CtrlClass *user = zelk_v4l2_get_ctrl_class (dev, 0x00980001);
    ZelkV4l2CtrlClass *camera = zelk_v4l2_get_ctrl_class (dev, 0x009A0000);
    ZT_EQ_UINT (user->class_id, 0x00980000);
    /* The user class holds 0x00980900, 0x00980A01, 0x00980A02 and 0x00981B00, the last loaded at
       the head and the first at the tail. */
    ZT_EQ_UINT (user->count, 4);
    ZT_EQ_UINT (g_list_length (user->controls), 4);
    ZT_EQ_UINT (id_of (user->controls), 0x00981B00);
    ZT_EQ_UINT (id_of (g_list_last (user->controls)), 0x00980900);
    /* The camera class holds the other two, 0x009A0902 ahead of 0x009A0901. */
    ZT_EQ_UINT (camera->count, 2);
    ZT_EQ_UINT (id_of (camera->controls), 0x009A0902);
    ZT_EQ_UINT (id_of (camera->controls->next), 0x009A0901);
    q = NULL;
    /* Name lookups still resolve after the reload. */
    ZT_CHECK (zelk_v4l2_lookup_qctrl_by_name (dev, "Brightness", &q));
    ZT_EQ_UINT (q->id, 0x00980900);
  }

  /* A class the device does not have is created empty. */
  ZelkV4l2CtrlClass *other = zelk_v4l2_get_ctrl_class (dev, 0x009B0001);
  /* 0x009B0001 makes a new class keyed 0x009B0000 with no controls. */
  ZT_EQ_UINT (other->class_id, 0x009B0000);
  ZT_EQ_UINT (other->count, 0);
  ZT_CHECK (other->controls == NULL);
  /* The new class is stored: another id of the same class returns the same object. */
  ZT_CHECK (zelk_v4l2_get_ctrl_class (dev, 0x009B1234) == other);
  zelk_v4l2_device_unref (dev);
}

static void
test_not_a_v4l2_node (void)
{
  int fds[2];
  ZT_CHECK (pipe (fds) == 0);
  /* A pipe is no V4L2 node, yet creation succeeds; loading controls finds none. */
  ZelkV4l2Dev *dev = zelk_v4l2_create_device ((guint) fds[0], "/dev/pipe9");
  ZT_CHECK (dev != NULL);
  ZT_EQ_UINT (zelk_v4l2_get_control_id (dev, "Gain"), 0xFFFFFFFFu);
  /* The id comes from the path alone: /dev/pipe9 gives 9. */
  ZT_EQ_INT (fx_get_int (dev, "device-id"), 9);
  zelk_v4l2_device_unref (dev);
  /* The object owned the descriptor and closed it. */
  ZT_CHECK (fcntl (fds[0], F_GETFD) == -1 && errno == EBADF);
  /* Only the read end was handed to the device; the write end is still the test's to close. */
  close (fds[1]);
}

/* Descriptor 0 means "none": an object without a descriptor never closes standard input. */
static void
test_descriptor_zero_is_never_closed (void)
{
  /* If standard input is closed, opening /dev/null takes the lowest free descriptor, 0, so the
     last check has a descriptor to look at. */
  if (fcntl (0, F_GETFD) == -1)
    ZT_EQ_INT (open ("/dev/null", O_RDONLY), 0);
  /* With descriptor 0 the control load fails its check and logs a CRITICAL, but the object is
     still made and its path still parsed. */
  ZelkV4l2Dev *dev = zelk_v4l2_create_device (0, "/dev/video3");
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_load_device_controls: assertion 'dev->fd' failed\n");
  ZT_EQ_INT (fx_get_int (dev, "device-id"), 3);
  zelk_v4l2_device_unref (dev);
  /* Descriptor 0 is still open after the object is gone. */
  ZT_CHECK (fcntl (0, F_GETFD) != -1);
}

static void
test_labels (void)
{
  /* By these expectations the label depends only on class 0x00980000 and bits 8 to 15: low bits
     (0x00980DFF) and bits above the class (0x10980A01) are ignored, an unlisted byte prints as
     "Unnamed Core" with id & 0xff00 in hex (0x1b00, 0x0, 0xff00), and other classes give NULL. */
  static const struct {
    guint32 id;
    const char *label;
  } cases[] = {
    { 0x00980900, "Standard controls" },
    { 0x00980A01, "Video controls" },
    { 0x00980DFF, "Xform controls" },
    { 0x00981100, "Micro 4/3rds controls" },
    { 0x00981200, "VEL 472 controls" },
    { 0x00981A00, "X-ray controls" },
    { 0x00981B00, "Unnamed Core 0x1b00 controls" },
    { 0x00980001, "Unnamed Core 0x0 controls" },
    { 0x0098FF00, "Unnamed Core 0xff00 controls" },
    { 0x009A0901, NULL },
    { 0x10980A01, "Video controls" }, /* flag bits above the class do not count */
    { 0x00990A01, NULL },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    /* The label is newly allocated or NULL; g_free accepts both. */
    gchar *label = zelk_v4l2_get_ctrl_fpga_core (cases[i].id);
    ZT_EQ_STR (label, cases[i].label);
    g_free (label);
  }
}

static void
test_preconditions (void)
{
  ZelkV4l2Dev *dev = open_node ();
  const struct v4l2_query_ext_ctrl *q = NULL;
  /* A non-NULL value in the out slot, the device's address serving only as a marker: the lookups
     want a location that holds NULL and refuse a NULL location as well. */
  const struct v4l2_query_ext_ctrl *set = (const struct v4l2_query_ext_ctrl *) dev;

  /* A NULL path gives no object. */
  ZT_CHECK (zelk_v4l2_create_device (3, NULL) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_create_device: assertion 'devpath' failed\n");
  ZT_CHECK (!zelk_v4l2_lookup_qctrl_by_name (dev, "Gain", &set));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_lookup_qctrl_by_name: assertion "
                  "'ZELK_DOUBLE_PTR_CHECK(retqry)' failed\n");
  ZT_CHECK (!zelk_v4l2_lookup_qctrl_by_name (dev, NULL, &q));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_lookup_qctrl_by_name: assertion 'name' failed\n");
  ZT_CHECK (!zelk_v4l2_lookup_qctrl_by_id (NULL, 1, &q));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_lookup_qctrl_by_id: assertion 'dev' failed\n");
  ZT_CHECK (!zelk_v4l2_lookup_qctrl_by_id (dev, 1, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_lookup_qctrl_by_id: assertion "
                  "'ZELK_DOUBLE_PTR_CHECK(retqry)' failed\n");
  ZT_EQ_UINT (zelk_v4l2_get_control_id (NULL, "Gain"), 0xFFFFFFFFu);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_control_id: assertion 'dev' failed\n");
  ZT_EQ_UINT (zelk_v4l2_get_control_id (dev, NULL), 0xFFFFFFFFu);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_control_id: assertion 'control_name' failed\n");
  zelk_v4l2_load_device_controls (NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_load_device_controls: assertion 'dev' failed\n");
  ZT_CHECK (zelk_v4l2_get_ctrl_class (NULL, 1) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_ctrl_class: assertion 'dev' failed\n");
  zelk_v4l2_free_ctrl_class (NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_free_ctrl_class: assertion 'data' failed\n");
  StrKeyDestroyFunc (NULL);
  ZT_GLIB_LOG_IS ("CRITICAL StrKeyDestroyFunc: assertion 'data' failed\n");
  zelk_v4l2_lock (NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_lock: assertion 'dev' failed\n");
  zelk_v4l2_unlock (NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_unlock: assertion 'dev' failed\n");
  zelk_v4l2_device_unref (NULL);

  /* The device mutex is the callers' too. */
  zelk_v4l2_lock (dev);
  /* Callers can take and release the device mutex themselves. */
  zelk_v4l2_unlock (dev);
  zelk_v4l2_device_unref (dev);
}

/* A program that had the library open its node reads the instance: it polls and asks the
 * driver on the descriptor itself. */
static void
test_instance_fields (void)
{
  fx_reset ();
  fx_load (kNode);
  ZelkV4l2Dev *dev = NULL;
  /* Here the library opens the path itself and hands the new object back through dev. */
  ZT_CHECK (zelk_v4l2_open_device ("/dev/video0", &dev));
  /* fd is the first field after the GObject parent, where programs reading the instance find it. */
  ZT_EQ_UINT (offsetof (ZelkV4l2Dev, fd), sizeof (GObject));
  /* Above 0, since 0 stands for no descriptor. */
  ZT_CHECK (dev->fd > 0);
  struct v4l2_capability caps;
  memset (&caps, 0, sizeof caps);
  ZT_EQ_INT (ioctl ((int) dev->fd, VIDIOC_QUERYCAP, &caps), 0);
  struct pollfd pfd = { (int) dev->fd, POLLPRI, 0 };
  /* POLLPRI with a zero timeout: nothing is pending right after opening. */
  ZT_EQ_INT (poll (&pfd, 1, 0), 0);
  ZT_EQ_STR (dev->device_path, "/dev/video0");
  ZT_EQ_STR (dev->device_name, "video0");
  ZT_EQ_INT (dev->device_id, 0);
  /* qctrls holds the six records in driver order; the id table has one entry per control and the
     class table two. */
  ZT_EQ_UINT (dev->ctrl_count, 6);
  ZT_EQ_UINT (dev->qctrls[0].id, 0x00980900);
  ZT_EQ_UINT (g_hash_table_size (dev->ctrls_by_id), 6);
  ZT_EQ_UINT (g_hash_table_size (dev->ctrl_classes), 2);
  /* No watch until zelk_v4l2_event_loop_create, which sets event_source. */
  ZT_EQ_UINT (dev->event_source, 0);
  zelk_v4l2_event_loop_create (dev);
  ZT_CHECK (dev->event_source != 0);
  zelk_v4l2_device_unref (dev);
}

/* The all-NULL row ends the list of cases. */
const ZtCase zt_cases[] = {
  { "V4l2Device", "PathNames", test_path_names },
  { "V4l2Device", "Properties", test_properties },
  { "V4l2Device", "ControlTables", test_control_tables },
  { "V4l2Device", "NotAV4l2Node", test_not_a_v4l2_node },
  { "V4l2Device", "DescriptorZeroIsNeverClosed", test_descriptor_zero_is_never_closed },
  { "V4l2Device", "Labels", test_labels },
  { "V4l2Device", "Preconditions", test_preconditions },
  { "V4l2Device", "InstanceFields", test_instance_fields },
  { NULL, NULL, NULL },
};
