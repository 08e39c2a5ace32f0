/* The transform core on the fake kernel: opening, map transfers both ways, builders,
 * controls and the geometry check. */
#include <errno.h>
#include <string.h>
#include <time.h>

#include <fake_kernel.h>
#include <zelk/zelk-array-ops.h>
#include <zelk/zelk-core.h>
#include <zelk/zelk-xform.h>

#include "fixture.h"
#include "xform-test.h"
#include "ztest.h"

/* Paths of the two stages' output and readback nodes under the "/dev/zelk/" prefix that most cases
   load; the 3 in each name is the device id the core logs for /dev/video3 in test_open. */
#define GAIN "/dev/zelk/xform_gain3"
#define GAIN_RB "/dev/zelk/xform_gain_readback3"
#define DIST "/dev/zelk/xform_dist3"
#define DIST_RB "/dev/zelk/xform_dist_readback3"

/* The camera every fixture starts with: /dev/video3 with four controls the core finds by name;
   test_controls reads back the last one's min -5, max 255 and default 17, and the first one's id
   in decimal. */
static const char *const kCamera =
    "{\"path\": \"/dev/video3\", \"controls\": ["
    "{\"id\": \"0x009F0901\", \"type\": 1, \"name\": \"Gain Map\", \"max\": 1},"
    "{\"id\": \"0x009F0902\", \"type\": 1, \"name\": \"Distortion Map\", \"max\": 1},"
    "{\"id\": \"0x009F0903\", \"type\": 1, \"name\": \"Xform Gain Scale\", \"max\": 65535, \"default\": 256},"
    "{\"id\": \"0x009F0904\", \"type\": 1, \"name\": \"Extra Gain for Gain Map\", \"min\": -5, \"max\": 255,"
    " \"default\": 17}]}";

/* The camera and the stages at a prefix ("/dev/zelk/" or "/dev/vx6600_"), 64 x 48. */
static void
load_stages (const char *prefix, gboolean gain, gboolean gain_readback)
{
  /* Starts from an empty device list, so no stage or injected fault from an earlier case is
     carried into this one. */
  fx_reset ();
  /* Built as one "devices" array: the camera first, then the optional gain stage, then the
     distortion stage, which is always present. */
  GString *json = g_string_new ("{\"devices\": [");
  g_string_append (json, kCamera);
  /* With a readback the second %s pair yields `, "readback_path":
     "/dev/zelk/xform_gain_readback3"`; without one it yields `, "x": "xform_gain_readback3"`, a
     key other than readback_path, so the stage gets no readback node while the quoting stays
     balanced. */
  if (gain)
    g_string_append_printf (json,
                            ",{\"kind\": \"xform\", \"path\": \"%sxform_gain3\"%s%sxform_gain_readback3\","
                            " \"width\": 64, \"height\": 48}",
                            prefix, gain_readback ? ", \"readback_path\": \"" : ", \"x\": \"",
                            gain_readback ? prefix : "");
  /* The distortion stage always has a readback node and 8-byte elements, so its map is 64 * 48 * 8
     = 24576 bytes, against 3072 for the gain stage. */
  g_string_append_printf (
      json,
      ",{\"kind\": \"xform\", \"path\": \"%sxform_dist3\", \"readback_path\":"
      " \"%sxform_dist_readback3\", \"width\": 64, \"height\": 48, \"element_size\": 8}]}",
      prefix, prefix);
  /* The string is freed right after loading, so fx_load must finish with it before returning. */
  fx_load (json->str);
  g_string_free (json, TRUE);
}

/* The caller owns both results: the stage goes to zelk_xform_free_device, then the camera is
   unreferenced, in that order in every test. */
static ZelkXformDevice *
open_xform (ZelkV4l2Dev **camera)
{
  *camera = fx_open ("/dev/video3");
  ZelkXformDevice *xform = NULL;
  ZT_CHECK (zelk_xform_open_from_v4l2dev (*camera, &xform));
  return xform;
}

/* The calls on a node, as "G_FMT REQBUFS! ...": "!" marks a failed call, "0" a zero count.
 * The log's entries are flat objects, so each runs from one brace to the next. */
static gchar *
ops_of (const char *path)
{
  /* The log holds every call on the node since the last fx_clear_log, so tests clear it just
     before the call whose sequence they compare. */
  char *log = fk_call_log (path);
  GString *ops = g_string_new ("");
  /* Each '{' starts one entry; this relies on entries having no nested objects, since the matching
     '}' is taken to be the next one. */
  for (const char *open = strchr (log, '{'); open; open = strchr (open + 1, '{')) {
    const char *close = strchr (open, '}');
    /* The copy stops before the '}', so the searches below cannot run into the next entry. */
    gchar *entry = g_strndup (open, (gsize) (close - open));
    /* The +6 skips the six characters of `"op":"`, leaving name at the first letter of the
       operation and end at its closing quote. */
    const char *name = strstr (entry, "\"op\":\"") + 6, *end = strchr (name, '"');
    /* Only ioctls carry the 7-character "VIDIOC_" prefix; "mmap", "munmap", "poll" and "write" are
       kept as logged. */
    if (g_str_has_prefix (name, "VIDIOC_"))
      name += 7;
    if (ops->len)
      g_string_append_c (ops, ' ');
    g_string_append_len (ops, name, end - name);
    /* A zero-count REQBUFS is the buffer release, written "REQBUFS0" so it stays apart from the
       request; the marker comes before '!' so a failed release reads "REQBUFS0!". */
    if (g_str_has_prefix (name, "REQBUFS") && strstr (entry, "\"count\":0"))
      g_string_append_c (ops, '0');
    /* A failed call is marked whatever its errno; the tests only tell failures apart by where they
       fall in the sequence. */
    if (strstr (entry, "\"result\":-1"))
      g_string_append_c (ops, '!');
    g_free (entry);
  }
  fk_free (log);
  /* Passing FALSE keeps the character data and hands it to the caller, who frees it with g_free. */
  return g_string_free (ops, FALSE);
}

/* A field of a device's state, the first after `section` where one is given. */
static gchar *
state_field_in (const char *path, const char *section, const char *key)
{
  /* The state is one flat text; the search is textual, so a key also found in an earlier object of
     the same state would be matched first. */
  char *state = fk_device_state (path);
  /* A section narrows the search to what follows its first occurrence; when the section is absent,
     from is NULL and the field reads as NULL. */
  const char *from = section ? strstr (state, section) : state;
  gchar *needle = g_strdup_printf ("\"%s\":", key);
  const char *p = from ? strstr (from, needle) : NULL;
  gchar *value = NULL;
  if (p) {
    p += strlen (needle);
    /* The value is the raw text up to the next comma or closing brace, so `"done":1}` gives "1"
       and `"streaming":true,` gives "true"; it suits scalar fields only. */
    gsize n = strcspn (p, ",}");
    value = g_strndup (p, n);
  }
  g_free (needle);
  fk_free (state);
  return value;
}

static gchar *
state_field (const char *path, const char *key)
{
  /* Searches the whole state, taking the first match wherever it sits. */
  return state_field_in (path, NULL, key);
}

/* A field of one node of a stage: both nodes' states are in either node's. */
static gchar *
node_field (const char *path, const char *key)
{
  /* Only GAIN_RB selects the readback object; every other path, the output nodes included, is read
     from the "output" object. */
  return state_field_in (path, strcmp (path, GAIN_RB) == 0 ? "\"readback\":{" : "\"output\":{", key);
}

static gchar *
held_map (void)
{
  /* The map the gain stage holds as its state's hex text, compared against hex_of of the map a
     test expects to have been applied. */
  return state_field (GAIN, "map_hex");
}

static ZelkXformGainMap *
gain_pattern (guint8 seed)
{
  /* A 64 x 48 map with one byte per element, matching the size load_stages gives every stage. */
  ZelkXformGainMap *map = zelk_xform_gain_map_new (64, 48);
  for (guint i = 0; i < 64 * 48; i++)
    *(guint8 *) zelk_array_get_element_pointer (map->array, i) = (guint8) (i * 7 + seed);
  return map;
}

/* Rows of 64 gains padded to 80 bytes, starting 16 bytes into the block; expected gets
 * the elements, packed. */
static ZelkXformGainMap *
padded_gain (guint8 seed, guint8 expected[64 * 48])
{
  /* 16 leading bytes plus 48 rows of 80 bytes: 3856 bytes, of which 3072 are elements. */
  ZelkMemory *mem = zelk_allocator_alloc (NULL, 16 + 80 * 48);
  guint8 *block = NULL;
  zelk_memory_map_data (mem, (gpointer *) &block);
  /* Element values are at most 63 + 47 * 3 + 5 = 209 for the seeds used here, below 0xEE, so any
     padding byte that reached the node would show in the held map. */
  memset (block, 0xEE, 16 + 80 * 48);
  for (guint y = 0; y < 48; y++)
    for (guint x = 0; x < 64; x++)
      block[16 + y * 80 + x] = expected[y * 64 + x] = (guint8) (x + y * 3 + seed);
  /* 48 rows of 64 elements: rows come first, the strides carry the 80-byte row pitch, and the
     offset of 16 skips the leading bytes, so element (x, y) is block[16 + y * 80 + x] as filled
     above. */
  guint dims[] = { 48, 64 }, strides[] = { 80 * 48, 80 };
  /* The array takes mem, which is why no unref of the memory follows here. */
  ZelkArray *array = zelk_array_new_take_full (mem, 1, 2, dims, strides, 16, ZELK_ARRAY_LE);
  ZT_CHECK (array != NULL);
  return zelk_xform_gain_map_new_from_array (array);
}

static gdouble
now_s (void)
{
  /* Monotonic time, so a clock step during the busy retries cannot make the measured span negative
     or too long. */
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void
test_open (void)
{
  /* prefix is where load_stages puts the stage nodes, stat_errno is injected on a stat of
     "/dev/zelk/", opens is the expected result and prefix_log the line that shows which prefix the
     core chose. */
  static const struct {
    const char *prefix;
    int stat_errno;
    gboolean opens;
    const char *prefix_log;
  } cases[] = {
    { "/dev/zelk/", 0, TRUE, "DEBUG is_legacy_videodev_path: New video dev path found: </dev/zelk/>\n" },
    { "/dev/vx6600_", 0, TRUE, "DEBUG is_legacy_videodev_path: Legacy video dev path: </dev/vx6600_>\n" },
    /* Any other failure to look: the new prefix, and no node there. */
    { "/dev/vx6600_", EACCES, FALSE, "ERROR is_legacy_videodev_path: stat: /dev/zelk/\n" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    /* Every case loads the stages with both readback nodes, so a failure can only come from the
       prefix choice. */
    load_stages (cases[i].prefix, TRUE, TRUE);
    /* The injected failure makes the stat of the new prefix fail with EACCES; as the expected log
       shows, this is not taken as a missing directory, so the core stays on "/dev/zelk/" even
       though the stages sit under the legacy prefix. */
    if (cases[i].stat_errno)
      fk_inject ("/dev/zelk/", "stat", 0, cases[i].stat_errno);
    ZelkV4l2Dev *camera = fx_open ("/dev/video3");
    ZelkXformDevice *xform = NULL;
    /* Capturing only around the open keeps fixture lines out of the compared log. */
    zt_debug_begin ();
    /* The result is compared with opens as a gboolean, so it must be exactly TRUE or FALSE. */
    ZT_EQ_INT (zelk_xform_open_from_v4l2dev (camera, &xform), cases[i].opens);
    gchar *log = zt_debug_end ();
    ZT_CONTAINS (log, "DEBUG zelk_xform_open_from_v4l2dev: Attempting to open xform with device id '3'\n");
    ZT_CONTAINS (log, cases[i].prefix_log);
    if (cases[i].opens) {
      /* The four setup lines must appear in this order: each stage's output node before its
         readback, gain before distortion. */
      ZT_CONTAINS (log, "DEBUG zelk_xform_open_devices: Setting up input device for 'Gain'\n"
                        "DEBUG zelk_xform_open_devices: Setting up readback device for 'Gain'\n"
                        "DEBUG zelk_xform_open_devices: Setting up input device for 'Distortion'\n"
                        "DEBUG zelk_xform_open_devices: Setting up readback device for 'Distortion'\n");
      /* The distortion subdevice records the prefix actually chosen, its 8-byte element size from
         the stage's element_size, an open readback fd and streaming capability. */
      ZelkXformSubdev *sd = NULL;
      ZT_CHECK (get_active_subdev (xform, ZELK_XFORM_SUBDEV_DIST, &sd));
      gchar *loc = g_strconcat (cases[i].prefix, "xform_dist3", NULL);
      ZT_EQ_STR (sd->loc, loc);
      g_free (loc);
      ZT_EQ_UINT (sd->ele_size, 8);
      ZT_CHECK (sd->rfd >= 0);
      ZT_CHECK (sd->caps & V4L2_CAP_STREAMING);
    } else {
      /* With the wrong prefix the first node tried, the gain output, cannot be opened, and the
         whole open fails. */
      ZT_CONTAINS (log, "DEBUG setup_v4l2_device: Unable to open 'Gain' device at '/dev/zelk/xform_gain3'\n");
      ZT_CONTAINS (log, "ERROR zelk_xform_open_from_v4l2dev: Failed to open xform with devid '3'\n");
      /* A failed open leaves the out pointer NULL, which the free below must accept. */
      ZT_CHECK (xform == NULL);
    }
    g_free (log);
    zelk_xform_free_device (xform);
    zelk_v4l2_device_unref (camera);
  }

  /* A camera without a device id. */
  fx_reset ();
  /* "/dev/video" has no trailing number, and the open fails before any stat, with the device-id
     error. */
  fx_load ("{\"devices\": [{\"path\": \"/dev/video\"}]}");
  ZelkV4l2Dev *camera = fx_open ("/dev/video");
  ZelkXformDevice *xform = NULL;
  zt_debug_begin ();
  ZT_CHECK (!zelk_xform_open_from_v4l2dev (camera, &xform));
  gchar *log = zt_debug_end ();
  ZT_CONTAINS (log, "ERROR zelk_xform_open_from_v4l2dev: Unable to get device id from v4l2dev\n");
  g_free (log);
  zelk_v4l2_device_unref (camera);

  /* A node that is no directory: the trailing slash fails as Linux fails it. */
  fx_reset ();
  /* "/dev/zelk" exists here but as a device, not a directory, so the stat of "/dev/zelk/" fails
     and there is no legacy fallback. */
  fx_load ("{\"devices\": [{\"path\": \"/dev/video3\"}, {\"path\": \"/dev/zelk\"}]}");
  camera = fx_open ("/dev/video3");
  zt_debug_begin ();
  ZT_CHECK (!zelk_xform_open_from_v4l2dev (camera, &xform));
  log = zt_debug_end ();
  ZT_CONTAINS (log, "ERROR is_legacy_videodev_path: stat: /dev/zelk/\n");
  g_free (log);
  zelk_v4l2_device_unref (camera);

  /* A NULL camera fails the guard and returns FALSE; the critical it logs must match the expected
     text exactly. */
  ZT_CHECK (!zelk_xform_open_from_v4l2dev (NULL, &xform));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_open_from_v4l2dev: assertion 'v4l2dev && xform' failed\n");
}

static void
test_partial_stages (void)
{
  /* Only the distortion nodes: every gain operation passes with a debug line. */
  load_stages ("/dev/zelk/", FALSE, FALSE);
  ZelkV4l2Dev *camera = NULL;
  ZelkXformDevice *xform = open_xform (&camera);
  ZelkXformGainMap *gain = gain_pattern (0), *back = NULL;
  zt_debug_begin ();
  /* Each of the four gain calls returns FALSE with one debug line, and the exact comparison below
     shows none of them logs an error. */
  ZT_CHECK (!zelk_xform_write_gain (xform, gain));
  ZT_CHECK (!zelk_xform_read_gain (xform, &back));
  ZT_CHECK (!zelk_xform_gain_rb_is_set (xform));
  ZT_CHECK (!zelk_xform_build_gain_map (xform, 1, &back));
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "DEBUG get_active_subdev: 'Gain' is not open, passing\n"
                  "DEBUG get_active_subdev: 'Gain' is not open, passing\n"
                  "DEBUG get_active_subdev: 'Gain' is not open, passing\n"
                  "DEBUG get_active_subdev: 'Gain' is not open, passing\n");
  g_free (log);
  zelk_xform_free_device (xform);
  zelk_v4l2_device_unref (camera);

  /* A readback node that cannot be opened: the stage still writes. */
  load_stages ("/dev/zelk/", TRUE, FALSE);
  zt_debug_begin ();
  xform = open_xform (&camera);
  log = zt_debug_end ();
  ZT_CONTAINS (log, "ERROR zelk_xform_open_devices: Failed to open readback device\n");
  g_free (log);
  /* The missing readback is kept as fd -1 rather than failing the stage. */
  ZT_EQ_INT (xform->subdevs[ZELK_XFORM_SUBDEV_GAIN].rfd, -1);
  /* The write uses only the output node, so it goes through. */
  ZT_CHECK (zelk_xform_write_gain (xform, gain));
  zt_debug_begin ();
  /* Read and readback test both fail at the format query on the missing readback node, each with
     its own function's name. */
  ZT_CHECK (!zelk_xform_read_gain (xform, &back));
  ZT_CHECK (!zelk_xform_gain_rb_is_set (xform));
  log = zt_debug_end ();
  ZT_EQ_STR (log, "ERROR zelk_xform_read_from_device: Failed to get format from v4l2 device\n"
                  "ERROR zelk_xform_rb_device_is_set: Failed to get format from v4l2 device\n");
  g_free (log);
  /* Clearing first means the close count covers only what the free does. */
  fx_clear_log ();
  zelk_xform_free_device (xform);
  /* Three nodes open, three closed. */
  ZT_EQ_UINT (fx_count_calls (NULL, "close"), 3);
  zelk_v4l2_device_unref (camera);
  zelk_xform_gain_map_free (gain);
}

static void
test_shapes (void)
{
  /* Dimensions are given rows first; the log names them width x height, so { 480, 320 } is
     reported as 320x480. A trailing dimension of 1 is accepted as the same shape. */
  static const guint d2[] = { 480, 640 }, d3[] = { 480, 640, 1 }, narrow[] = { 480, 320 },
                     low[] = { 240, 640 };
  static const struct {
    guint dim_no;
    const guint *dims;
    const char *log;
  } cases[] = {
    { 2, d2, "" },
    { 3, d3, "" },
    { 2, narrow,
      "ERROR zelk_xform_write_to_device: Array dimensions (320x480) do not match expected dimensions "
      "(640x480)\n" },
    { 2, low,
      "ERROR zelk_xform_write_to_device: Array dimensions (640x240) do not match expected dimensions "
      "(640x480)\n" },
  };
  fx_reset ();
  GString *json = g_string_new ("{\"devices\": [");
  g_string_append (json, kCamera);
  /* A single 640 x 480 gain stage, so the shapes can differ from the 64 x 48 used elsewhere. */
  g_string_append (json, ",{\"kind\": \"xform\", \"path\": \"" GAIN "\", \"width\": 640, \"height\": 480}]}");
  fx_load (json->str);
  g_string_free (json, TRUE);
  ZelkV4l2Dev *camera = NULL;
  ZelkXformDevice *xform = open_xform (&camera);
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    /* Each case gets a fresh one-byte array resized to the case's shape and filled with 0x5A over
       its whole allocation. */
    ZelkArray *array = zelk_array_new (1);
    zelk_array_resize_and_set_dims (array, cases[i].dim_no, (guint *) cases[i].dims);
    memset (zelk_array_get_data (array), 0x5A, zelk_array_get_max_size (array));
    ZelkXformGainMap *map = zelk_xform_gain_map_new_from_array (array);
    zt_debug_begin ();
    /* A case expects success exactly when it lists no log line; failing cases must log that line
       and nothing else. */
    ZT_EQ_INT (zelk_xform_write_gain (xform, map), cases[i].log[0] == '\0');
    gchar *log = zt_debug_end ();
    if (cases[i].log[0])
      ZT_EQ_STR (log, cases[i].log);
    g_free (log);
    zelk_xform_gain_map_free (map);
  }
  zelk_xform_free_device (xform);
  zelk_v4l2_device_unref (camera);
}

/* One scenario for the second of two gain writes; the first write always goes through unchanged. */
typedef struct {
  const char *name;
  /* Applied to the gain output node before the first write, and so in force for both writes. */
  const char *config; /* of the gain output node, before any map is written */
  const char *update; /* after the first map was written */
  /* fault_op fails with fault_errno on fault_count calls starting at call fault_first (1-based),
     counted from the injection before the second write. */
  const char *fault_op;
  guint fault_first, fault_count;
  int fault_errno;
  /* Expected result of the second write. */
  gboolean ok;
  const char *ops;     /* the calls on the output node */
  const char *message; /* a line of the debug log */
  /* The transfer leaves an mmap mapping alive, so the no-mapping check and the follow-up write are
     skipped. */
  gboolean leaves_mapping;
  gboolean taken;       /* the core took the map though the transfer failed after it */
  const char *next_ops; /* the calls of the next write, when they differ from a fresh one */
} TransferCase;

static void
test_transfers (void)
{
  /* Reading the ops: userptr goes G_FMT, REQBUFS, QBUF, STREAMON, DQBUF, STREAMOFF; a refused
     REQBUFS moves to mmap, a second refusal to poll and write. Chunk 1000 splits 3072 bytes into
     1000 + 1000 + 1000 + 72, four poll/write pairs. A 4096-byte mmap buffer is refused because 64
     * 48 = 3072. Four busy answers are retried, a fifth ends the write. After QBUF any failure
     ends with STREAMOFF and the release; "taken" cases fail only after the node has the map. */
  static const TransferCase cases[] = {
    { "userptr", NULL, NULL, NULL, 0, 0, 0, TRUE, "G_FMT REQBUFS QBUF STREAMON DQBUF STREAMOFF",
      "DEBUG zelk_xform_v4l2_perform_stream_op: Using usrptr\n", FALSE, FALSE, NULL },
    { "mmap", "{\"memory\": [\"mmap\"]}", NULL, NULL, 0, 0, 0, TRUE,
      "G_FMT REQBUFS! REQBUFS QUERYBUF mmap QBUF STREAMON DQBUF STREAMOFF munmap",
      "DEBUG zelk_xform_v4l2_perform_stream_op: Device does not support usrptr, trying mmap\n", FALSE, FALSE,
      NULL },
    { "no streaming memory", "{\"memory\": []}", NULL, NULL, 0, 0, 0, TRUE,
      "G_FMT REQBUFS! REQBUFS! poll write",
      "DEBUG zelk_xform_v4l2_perform_stream_op: Streaming modes not supported, falling back to readwrite\n",
      FALSE, FALSE, NULL },
    { "chunked read/write", "{\"memory\": [], \"chunk\": 1000}", NULL, NULL, 0, 0, 0, TRUE,
      "G_FMT REQBUFS! REQBUFS! poll write poll write poll write poll write",
      "DEBUG zelk_xform_v4l2_perform_rw_op: Performing RW\n", FALSE, FALSE, NULL },
    { "busy 4 times", NULL, NULL, "VIDIOC_REQBUFS", 1, 4, EBUSY, TRUE,
      "G_FMT REQBUFS! REQBUFS! REQBUFS! REQBUFS! REQBUFS QBUF STREAMON DQBUF STREAMOFF",
      "DEBUG zelk_xform_v4l2_perform_stream_op: Xform device busy, re-trying\n", FALSE, FALSE, NULL },
    { "busy 5 times", NULL, NULL, "VIDIOC_REQBUFS", 1, 5, EBUSY, FALSE,
      "G_FMT REQBUFS! REQBUFS! REQBUFS! REQBUFS! REQBUFS!",
      "ERROR zelk_xform_v4l2_perform_stream_op: Xform device busy, max nr tries (5) reached\n", FALSE, FALSE,
      NULL },
    { "request error", NULL, NULL, "VIDIOC_REQBUFS", 1, 1, EIO, FALSE, "G_FMT REQBUFS!",
      "ERROR zelk_xform_v4l2_perform_stream_op: VIDIOC_REQBUFS error 5, Input/output error\n\n", FALSE, FALSE,
      NULL },
    { "short mmap buffer", "{\"memory\": [\"mmap\"]}", "{\"buffer_length\": 4096}", NULL, 0, 0, 0, FALSE,
      "G_FMT REQBUFS! REQBUFS QUERYBUF REQBUFS0",
      "ERROR zelk_xform_v4l2_perform_stream_op: Unexpected mmap memory size, was expecting 3072 and got "
      "4096\n",
      FALSE, FALSE, NULL },
    { "refused map", NULL, "{\"refuse\": 1}", NULL, 0, 0, 0, FALSE,
      "G_FMT REQBUFS QBUF STREAMON DQBUF STREAMOFF REQBUFS0",
      "ERROR zelk_xform_v4l2_perform_stream_op: Failed to set xform, check dmesg for more details\n", FALSE,
      FALSE, NULL },
    { "queue fails", NULL, NULL, "VIDIOC_QBUF", 1, 1, EIO, FALSE, "G_FMT REQBUFS QBUF! REQBUFS0",
      "WARNING zelk_xform_v4l2_perform_stream_op: Failed to queue buffer to xform device\n", FALSE, FALSE,
      NULL },
    { "stream on fails", NULL, NULL, "VIDIOC_STREAMON", 1, 1, EIO, FALSE,
      "G_FMT REQBUFS QBUF STREAMON! STREAMOFF REQBUFS0",
      "WARNING zelk_xform_v4l2_perform_stream_op: Failed to activate xform mmap stream\n", FALSE, FALSE,
      NULL },
    { "not done twice", NULL, "{\"dqbuf_eagain\": 2}", NULL, 0, 0, 0, TRUE,
      "G_FMT REQBUFS QBUF STREAMON DQBUF! poll DQBUF! poll DQBUF STREAMOFF", NULL, FALSE, FALSE, NULL },
    { "stream off fails", NULL, NULL, "VIDIOC_STREAMOFF", 1, 1, EIO, FALSE,
      "G_FMT REQBUFS QBUF STREAMON DQBUF STREAMOFF! STREAMOFF REQBUFS0",
      "WARNING zelk_xform_v4l2_perform_stream_op: Failed to deactivate xform mmap stream\n", FALSE, TRUE,
      NULL },
    /* The cleanup cannot stop it either: the next write stops it before anything else. */
    { "stream off fails twice", NULL, NULL, "VIDIOC_STREAMOFF", 1, 2, EIO, FALSE,
      "G_FMT REQBUFS QBUF STREAMON DQBUF STREAMOFF! STREAMOFF! REQBUFS0!",
      "ERROR zelk_xform_v4l2_perform_stream_op: Failed to deactivate xform mmap stream\n"
      "ERROR zelk_xform_v4l2_perform_stream_op: Failed to release xform buffers: Device or resource busy\n",
      FALSE, TRUE, "G_FMT STREAMOFF REQBUFS QBUF STREAMON DQBUF STREAMOFF" },
    { "dequeue fails", NULL, NULL, "VIDIOC_DQBUF", 1, 1, EIO, FALSE,
      "G_FMT REQBUFS QBUF STREAMON DQBUF! STREAMOFF REQBUFS0",
      "WARNING zelk_xform_v4l2_perform_stream_op: Failed to dequeue buffer from xform device\n", FALSE, TRUE,
      NULL },
    { "unmap fails", "{\"memory\": [\"mmap\"]}", NULL, "munmap", 1, 1, EINVAL, FALSE,
      "G_FMT REQBUFS! REQBUFS QUERYBUF mmap QBUF STREAMON DQBUF STREAMOFF munmap!",
      "ERROR zelk_xform_v4l2_perform_stream_op: Failed to unmap mmaped memory\n", TRUE, TRUE, NULL },
    { "not ready", "{\"memory\": []}", "{\"ready\": false}", NULL, 0, 0, 0, FALSE, "G_FMT REQBUFS! REQBUFS!",
      "ERROR zelk_xform_v4l2_perform_rw_op: Timeout when polling\n", FALSE, FALSE, NULL },
    { "write moves nothing", "{\"memory\": []}", "{\"zero_io\": 1}", NULL, 0, 0, 0, FALSE,
      "G_FMT REQBUFS! REQBUFS! poll write",
      "ERROR zelk_xform_v4l2_perform_rw_op: Error when trying to write to device\n", FALSE, FALSE, NULL },
  };
  /* Two distinct maps: the held map after the second write shows whether that write reached the
     node. */
  ZelkXformGainMap *first = gain_pattern (1), *second = gain_pattern (2);
  gchar *first_hex = hex_of (zelk_array_get_data (first->array), 64 * 48);
  gchar *second_hex = hex_of (zelk_array_get_data (second->array), 64 * 48);
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    const TransferCase *c = &cases[i];
    /* Each case starts on a fresh fixture, so faults and updates never carry over. */
    load_stages ("/dev/zelk/", TRUE, TRUE);
    ZelkV4l2Dev *camera = NULL;
    ZelkXformDevice *xform = open_xform (&camera);
    if (c->config)
      ZT_EQ_INT (fk_device_update (GAIN, c->config), 0);
    /* The first write must succeed, so the core holds first before the second write is tried. */
    ZT_CHECK (zelk_xform_write_gain (xform, first));
    /* The update applies after the first write and so affects only the second write and whatever
       follows. */
    if (c->update)
      ZT_EQ_INT (fk_device_update (GAIN, c->update), 0);
    if (c->fault_op)
      fk_inject_run (GAIN, c->fault_op, c->fault_first, c->fault_count, c->fault_errno);
    /* Cleared after the first write, so ops_of sees only the second write's calls. */
    fx_clear_log ();
    zt_debug_begin ();
    ZT_EQ_INT (zelk_xform_write_gain (xform, second), c->ok);
    gchar *log = zt_debug_end ();
    gchar *ops = ops_of (GAIN);
    if (strcmp (ops, c->ops) != 0)
      zt_fail (__FILE__, __LINE__, "%s: calls %s, expected %s", c->name, ops, c->ops);
    if (c->message && !strstr (log, c->message))
      zt_fail (__FILE__, __LINE__, "%s: no \"%s\" in\n%s", c->name, c->message, log);
    gchar *held = held_map ();
    /* The node keeps the second map when the write succeeded or failed only after the transfer;
       otherwise it must still hold the first. */
    if (g_strcmp0 (held, c->ok || c->taken ? second_hex : first_hex) != 0)
      zt_fail (__FILE__, __LINE__, "%s: the core holds another map", c->name);
    g_free (held);
    g_free (ops);
    g_free (log);
    /* Nothing left behind: not streaming, nothing mapped, and the next write goes through;
     * a stream that could not be stopped at all is stopped by that write. */
    gchar *streaming = state_field (GAIN, "streaming");
    /* Only the case that lists next_ops, where both stops fail, is still streaming at this point. */
    ZT_EQ_STR (streaming, c->next_ops ? "true" : "false");
    g_free (streaming);
    /* The follow-up write checks that a failed transfer leaves the node usable; it is skipped
       where a mapping was left. */
    if (!c->leaves_mapping) {
      ZT_EQ_UINT (fk_live_mappings (), 0);
      /* Undoes the "not ready" and buffer-length updates, so the follow-up write meets a working
         node. */
      fk_device_update (GAIN, "{\"ready\": true, \"buffer_length\": null}");
      fx_clear_log ();
      zt_debug_begin ();
      const gboolean again = zelk_xform_write_gain (xform, first);
      log = zt_debug_end ();
      held = held_map ();
      ops = ops_of (GAIN);
      /* The follow-up must succeed and leave the first map on the node, whatever the failed write
         did. */
      if (!again || g_strcmp0 (held, first_hex) != 0)
        zt_fail (__FILE__, __LINE__, "%s: the next write failed: %s\n%s", c->name, ops, log);
      /* Only the case that left the node streaming expects a different sequence: a STREAMOFF right
         after G_FMT, before the buffers are requested. */
      if (c->next_ops && strcmp (ops, c->next_ops) != 0)
        zt_fail (__FILE__, __LINE__, "%s: next calls %s, expected %s", c->name, ops, c->next_ops);
      streaming = state_field (GAIN, "streaming");
      ZT_EQ_STR (streaming, "false");
      g_free (streaming);
      g_free (ops);
      g_free (log);
      g_free (held);
    }
    zelk_xform_free_device (xform);
    zelk_v4l2_device_unref (camera);
  }
  g_free (first_hex);
  g_free (second_hex);
  zelk_xform_gain_map_free (first);
  zelk_xform_gain_map_free (second);
}

static void
test_busy_timing (void)
{
  /* A complete fixture, so the only fault is the injected busy run. */
  load_stages ("/dev/zelk/", TRUE, TRUE);
  ZelkV4l2Dev *camera = NULL;
  ZelkXformDevice *xform = open_xform (&camera);
  ZelkXformGainMap *map = gain_pattern (3);
  /* Five EBUSY answers from the first REQBUFS on: every attempt fails and the write gives up. */
  fk_inject_run (GAIN, "VIDIOC_REQBUFS", 1, 5, EBUSY);
  const gdouble start = now_s ();
  ZT_CHECK (!zelk_xform_write_gain (xform, map));
  const gdouble took = now_s () - start;
  /* The retries must wait between attempts: at least 0.5 s in all, yet well under 3 s. */
  ZT_CHECK (took >= 0.5 && took < 3.0);
  zelk_xform_gain_map_free (map);
  zelk_xform_free_device (xform);
  zelk_v4l2_device_unref (camera);
}

static void
test_packed_elements (void)
{
  /* Rows of 64 gains padded to 80 bytes, starting 16 bytes into the block: only the
   * elements reach the core. */
  static const guint modes[] = { 0, 1 }; /* userptr, read/write */
  /* The same padded map goes through userptr and then read/write, since each transfer path packs
     the elements on its own. */
  for (gsize m = 0; m < G_N_ELEMENTS (modes); m++) {
    load_stages ("/dev/zelk/", TRUE, TRUE);
    /* An empty memory list makes both streaming requests fail, leaving read/write. */
    if (modes[m])
      fk_device_update (GAIN, "{\"memory\": []}");
    ZelkV4l2Dev *camera = NULL;
    ZelkXformDevice *xform = open_xform (&camera);
    guint8 expected[64 * 48];
    ZelkXformGainMap *map = padded_gain ((guint8) m, expected);
    ZT_CHECK (zelk_xform_write_gain (xform, map));
    /* The node must hold exactly the 3072 packed bytes, so neither the 16-byte offset nor the 16
       bytes of padding per row reached it. */
    gchar *held = held_map (), *want = hex_of (expected, sizeof expected);
    ZT_CHECK (g_strcmp0 (held, want) == 0);
    g_free (held);
    g_free (want);
    zelk_xform_gain_map_free (map);
    zelk_xform_free_device (xform);
    zelk_v4l2_device_unref (camera);
  }
}

/* A user-pointer buffer that no stop gave back is still the driver's, whose DMA engine the
 * fake kernel plays: it reaches the buffer's memory on each call on the node, so memory freed
 * meanwhile is a sanitizer's report. The dequeue fails, then the stops: the cleanup's
 * (once), and the next transfer's too (twice), after which the device is freed with the
 * buffer still queued. A writer frees its map as soon as the call returns. */
static void
test_queued_memory (void)
{
  /* node is where the faults are injected, padded picks the map with padded rows, stops_failing is
     how many STREAMOFF calls fail, and next_ops the calls of the following transfer on that node. */
  static const struct {
    const char *name;
    const char *node;
    gboolean padded; /* a write from a padded array: the library's packed copy is queued */
    guint stops_failing;
    const char *next_ops;
  } cases[] = {
    { "write, stop fails once", GAIN, FALSE, 1, "G_FMT STREAMOFF REQBUFS QBUF STREAMON DQBUF STREAMOFF" },
    { "write, stop fails twice", GAIN, FALSE, 2, "G_FMT STREAMOFF!" },
    { "padded write, stop fails once", GAIN, TRUE, 1,
      "G_FMT STREAMOFF REQBUFS QBUF STREAMON DQBUF STREAMOFF" },
    { "padded write, stop fails twice", GAIN, TRUE, 2, "G_FMT STREAMOFF!" },
    { "read, stop fails once", GAIN_RB, FALSE, 1, "G_FMT STREAMOFF REQBUFS QBUF STREAMON DQBUF STREAMOFF" },
    { "read, stop fails twice", GAIN_RB, FALSE, 2, "G_FMT STREAMOFF!" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    /* A read case works on the readback node, so a gain map must be written first for the readback
       to be set. */
    const gboolean reading = strcmp (cases[i].node, GAIN_RB) == 0;
    load_stages ("/dev/zelk/", TRUE, TRUE);
    ZelkV4l2Dev *camera = NULL;
    ZelkXformDevice *xform = open_xform (&camera);
    /* held is what a successful read must return later; back stays NULL until a read succeeds. */
    ZelkXformGainMap *held = gain_pattern (9), *back = NULL;
    if (reading)
      ZT_CHECK (zelk_xform_write_gain (xform, held));
    /* The first dequeue fails, so the buffer stays queued on the node. */
    fk_inject (cases[i].node, "VIDIOC_DQBUF", 1, EIO);
    /* With one failing stop only the cleanup's STREAMOFF fails and the next transfer can stop the
       stream; with two, the next transfer's STREAMOFF fails as well. */
    fk_inject_run (cases[i].node, "VIDIOC_STREAMOFF", 1, cases[i].stops_failing, EIO);
    fx_clear_log ();
    zt_debug_begin ();
    if (reading) {
      ZT_CHECK (!zelk_xform_read_gain (xform, &back));
      ZT_CHECK (back == NULL);
    } else {
      guint8 packed[64 * 48];
      /* The map is freed as soon as the call returns, so anything the node reaches later is memory
         the test no longer owns. */
      ZelkXformGainMap *map = cases[i].padded ? padded_gain (5, packed) : gain_pattern (5);
      ZT_CHECK (!zelk_xform_write_gain (xform, map));
      zelk_xform_gain_map_free (map);
    }
    gchar *log = zt_debug_end ();
    ZT_CONTAINS (log,
                 "WARNING zelk_xform_v4l2_perform_stream_op: Failed to dequeue buffer from xform device\n"
                 "ERROR zelk_xform_v4l2_perform_stream_op: Failed to deactivate xform mmap stream\n");
    g_free (log);
    gchar *ops = ops_of (cases[i].node);
    /* Whatever the count, this transfer sees one failed stop and a failed release, since the node
       is still streaming. */
    if (strcmp (ops, "G_FMT REQBUFS QBUF STREAMON DQBUF! STREAMOFF! REQBUFS0!") != 0)
      zt_fail (__FILE__, __LINE__, "%s: calls %s", cases[i].name, ops);
    g_free (ops);
    /* The node holds the buffer, completed and never dequeued. */
    gchar *streaming = node_field (cases[i].node, "streaming"), *done = node_field (cases[i].node, "done");
    ZT_EQ_STR (streaming, "true");
    ZT_EQ_STR (done, "1");
    g_free (streaming);
    g_free (done);

    /* The next transfer: the node's first call reaches the queued memory. */
    const gboolean again = cases[i].stops_failing == 1;
    fx_clear_log ();
    zt_debug_begin ();
    if (reading) {
      ZT_EQ_INT (zelk_xform_read_gain (xform, &back), again);
    } else {
      ZelkXformGainMap *map = gain_pattern (6);
      ZT_EQ_INT (zelk_xform_write_gain (xform, map), again);
      /* On success the node must hold the new map; on failure the held map is not checked. */
      gchar *want = hex_of (zelk_array_get_data (map->array), 64 * 48), *now = held_map ();
      if (again)
        ZT_EQ_STR (now, want);
      g_free (want);
      g_free (now);
      zelk_xform_gain_map_free (map);
    }
    log = zt_debug_end ();
    /* A stop that fails again is reported by the next transfer with the same error line. */
    if (!again)
      ZT_CONTAINS (log, "ERROR zelk_xform_v4l2_perform_stream_op: Failed to deactivate xform mmap stream\n");
    g_free (log);
    ops = ops_of (cases[i].node);
    if (strcmp (ops, cases[i].next_ops) != 0)
      zt_fail (__FILE__, __LINE__, "%s: next calls %s, expected %s", cases[i].name, ops, cases[i].next_ops);
    g_free (ops);
    /* back is set only when the retried read succeeded, and must return the map written at the
       start. */
    if (back)
      ZT_EQ_MEM (zelk_array_get_data (back->array), zelk_array_get_data (held->array), 64 * 48);
    streaming = node_field (cases[i].node, "streaming");
    /* A stream the next transfer could not stop is still on when the device is freed. */
    ZT_EQ_STR (streaming, again ? "false" : "true");
    g_free (streaming);
    /* Freed with the buffer still queued: the close gives it back, then its memory goes. */
    zelk_xform_free_device (xform);
    streaming = node_field (cases[i].node, "streaming");
    /* After the free the node has stopped streaming, even where both stops failed. */
    ZT_EQ_STR (streaming, "false");
    g_free (streaming);
    zelk_xform_gain_map_free (back);
    zelk_xform_gain_map_free (held);
    zelk_v4l2_device_unref (camera);
  }
}

static void
test_readback (void)
{
  /* update is applied to the readback node after the gain write, so only the read sees it. */
  static const struct {
    const char *name;
    const char *update; /* on the readback node */
    gboolean ok;
    const char *message;
  } cases[] = {
    { "userptr", NULL, TRUE, NULL },
    { "mmap", "{\"memory\": [\"mmap\"]}", TRUE, NULL },
    { "read", "{\"memory\": []}", TRUE, "DEBUG zelk_xform_v4l2_perform_rw_op: Performing RW\n" },
    { "chunked read", "{\"memory\": [], \"chunk\": 777}", TRUE, NULL },
    { "padded lines", "{\"bytesperline\": 72}", FALSE,
      "ERROR zelk_xform_read_from_device: No support for padding in frame\n" },
    /* A driver that says less than the map needs: the array still holds every element. */
    { "short sizeimage", "{\"sizeimage\": 100, \"memory\": []}", TRUE, NULL },
  };
  /* Each case uses a different seed, so a read that returned another case's data would not match. */
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    load_stages ("/dev/zelk/", TRUE, TRUE);
    ZelkV4l2Dev *camera = NULL;
    ZelkXformDevice *xform = open_xform (&camera);
    ZelkXformGainMap *map = gain_pattern ((guint8) i), *back = NULL;
    zt_debug_begin ();
    /* Before any write the readback is not set: the test returns FALSE and the read fails with
       "Readback is not set". */
    ZT_CHECK (!zelk_xform_gain_rb_is_set (xform));
    ZT_CHECK (!zelk_xform_read_gain (xform, &back));
    gchar *log = zt_debug_end ();
    ZT_CONTAINS (log, "ERROR zelk_xform_read_from_device: Readback is not set\n");
    g_free (log);
    /* After one successful write the readback counts as set. */
    ZT_CHECK (zelk_xform_write_gain (xform, map));
    ZT_CHECK (zelk_xform_gain_rb_is_set (xform));
    if (cases[i].update)
      ZT_EQ_INT (fk_device_update (GAIN_RB, cases[i].update), 0);
    zt_debug_begin ();
    const gboolean ok = zelk_xform_read_gain (xform, &back);
    log = zt_debug_end ();
    if (ok != cases[i].ok)
      zt_fail (__FILE__, __LINE__, "%s: read gave %d\n%s", cases[i].name, ok, log);
    if (cases[i].message)
      ZT_CONTAINS (log, cases[i].message);
    g_free (log);
    if (ok) {
      /* A successful read gives a 64 x 48 map whose 3072 bytes match the written map, even when
         the driver's sizeimage is only 100. */
      guint w = 0, h = 0;
      zelk_xform_gain_map_get_dimensions (back, &w, &h);
      ZT_EQ_UINT (w, 64);
      ZT_EQ_UINT (h, 48);
      ZT_EQ_MEM (zelk_array_get_data (back->array), zelk_array_get_data (map->array), 64 * 48);
    }
    /* No case, mmap included, may leave a mapping after the read. */
    ZT_EQ_UINT (fk_live_mappings (), 0);
    zelk_xform_gain_map_free (back);
    zelk_xform_gain_map_free (map);
    zelk_xform_free_device (xform);
    zelk_v4l2_device_unref (camera);
  }
}

static void
test_dist_round_trip (void)
{
  /* Legacy prefix, so the round trip also covers stages found under "/dev/vx6600_". */
  load_stages ("/dev/vx6600_", TRUE, TRUE);
  ZelkV4l2Dev *camera = NULL;
  ZelkXformDevice *xform = open_xform (&camera);
  ZelkXformDistMap *map = NULL, *back = NULL;
  /* The built map has the stage's 64 x 48 size and identity values, as the check at (63, 47)
     shows. */
  ZT_CHECK (zelk_xform_build_dist_map (xform, &map));
  /* Element (5, 6) gets x 7.5, y 8.25; the byte comparison after the read shows it survives the
     round trip. */
  ZT_CHECK (zelk_xform_set_dist_from_doubles (map, 5, 6, 7.5, 8.25));
  ZT_CHECK (zelk_xform_write_dist (xform, map));
  ZT_CHECK (zelk_xform_dist_rb_is_set (xform));
  ZT_CHECK (zelk_xform_read_dist (xform, &back));
  /* 64 * 48 * 8 = 24576 bytes: the whole distortion map. */
  ZT_EQ_MEM (zelk_array_get_data (back->array), zelk_array_get_data (map->array), 64 * 48 * 8);
  gdouble x = 0, y = 0;
  ZT_CHECK (zelk_xform_get_dist_to_doubles (back, 63, 47, &x, &y));
  ZT_CHECK (x == 63 && y == 47);

  /* A map of uneven rows never reaches the node. */
  ZT_CHECK (zelk_xform_set_dist_from_doubles (map, 0, 0, -1, 0));
  fx_clear_log ();
  ZT_CHECK (!zelk_xform_write_dist (xform, map));
  ZT_EQ_UINT (fx_count_calls ("/dev/vx6600_xform_dist3", "VIDIOC_REQBUFS"), 0);
  zelk_xform_dist_map_free (map);
  zelk_xform_dist_map_free (back);

  /* Builders: identity, and zeros unless asked for the identity. */
  ZelkXformGainMap *gain = NULL;
  /* Kind 1 is the identity, which for gains is 255; kind 2 gives zeros. */
  ZT_CHECK (zelk_xform_build_gain_map (xform, 1, &gain));
  ZT_EQ_UINT (*zelk_xform_gain_map_get_val_ptr (gain, 63, 47), 255);
  zelk_xform_gain_map_free (gain);
  gain = NULL;
  ZT_CHECK (zelk_xform_build_gain_map (xform, 2, &gain));
  ZT_EQ_UINT (*zelk_xform_gain_map_get_val_ptr (gain, 10, 10), 0);
  zelk_xform_gain_map_free (gain);
  gain = NULL;
  /* A NULL out pointer fails the guard with a critical. */
  ZT_CHECK (!zelk_xform_build_gain_map (xform, 1, NULL));
  ZT_GLIB_LOG_IS (
      "CRITICAL zelk_xform_build_gain_map: assertion 'xform && ZELK_DOUBLE_PTR_CHECK(retmap)' failed\n");

  /* Error map of the larger stage (both 64 x 48 here). */
  ZelkXformErrorMap *errors = zelk_xform_error_map_new (xform);
  ZT_CHECK (errors != NULL && errors->width == 64 && errors->height == 48);
  zelk_xform_error_map_free (errors);
  zelk_xform_free_device (xform);
  zelk_v4l2_device_unref (camera);
}

static void
test_controls (void)
{
  /* Every control in this test lives on the camera, /dev/video3. */
  load_stages ("/dev/zelk/", TRUE, TRUE);
  ZelkV4l2Dev *camera = NULL;
  ZelkXformDevice *xform = open_xform (&camera);
  gint32 min = 0, max = 0;
  gint64 def = 0;
  /* The range and default come from the camera description: min -5, max 255, default 17. */
  ZT_CHECK (get_control_info (xform, "Extra Gain for Gain Map", &min, &max, &def));
  ZT_EQ_INT (min, -5);
  ZT_EQ_INT (max, 255);
  ZT_EQ_INT (def, 17);
  /* NULL outputs are allowed when the caller only checks that the control exists. */
  ZT_CHECK (get_control_info (xform, "Xform Gain Scale", NULL, NULL, NULL));
  /* An unknown name returns FALSE. */
  ZT_CHECK (!get_control_info (xform, "No Such Control", &min, &max, &def));
  /* Cleared so the count below covers only these four setters. */
  fx_clear_log ();
  ZT_CHECK (zelk_xform_set_gain (xform, 1));
  ZT_CHECK (zelk_xform_set_dist (xform, 1));
  ZT_CHECK (set_s32_ctrl (xform, "Xform Gain Scale", 4096));
  ZT_CHECK (!set_s32_ctrl (xform, "No Such Control", 1));
  /* Three calls for four setters: the unknown control makes no ioctl. */
  ZT_EQ_UINT (fx_count_calls ("/dev/video3", "VIDIOC_S_EXT_CTRLS"), 3);
  char *log = fk_call_log ("/dev/video3");
  /* 10422529 is 0x009F0901 written in decimal, the "Gain Map" control's id. */
  ZT_CONTAINS (log, "\"id\":10422529");
  /* The scale value 4096 reaches the camera unchanged. */
  ZT_CONTAINS (log, "\"value\":4096");
  fk_free (log);
  zelk_xform_free_device (xform);
  zelk_v4l2_device_unref (camera);
}

static void
test_geometry (void)
{
  /* Rows skip 4 columns each, row 2 is skipped whole: (w - 4, h - 1). */
  ZelkXformDistMap *map = zelk_xform_dist_map_new (10, 5);
  zelk_xform_dist_map_set_identity (map);
  for (guint y = 0; y < 5; y++)
    for (guint x = 0; x < 10; x++)
      if (y == 2 || x >= 6)
        zelk_xform_set_dist_from_doubles (map, x, y, x >= 6 ? -1.0 : (gdouble) x,
                                          y == 2 ? -1.0 : (gdouble) y);
  guint w = 0, h = 0;
  ZT_CHECK (validate_dist_map_geometry (map, &w, &h));
  ZT_EQ_UINT (w, 6);
  ZT_EQ_UINT (h, 4);
  /* NULL outputs are accepted when only the verdict is needed. */
  ZT_CHECK (validate_dist_map_geometry (map, NULL, NULL));
  /* One row skipping 3, the others 4. */
  zelk_xform_set_dist_from_doubles (map, 6, 3, 6, 3);
  zt_debug_begin ();
  ZT_CHECK (!validate_dist_map_geometry (map, &w, &h));
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log,
             "ERROR validate_dist_map_geometry: Uneven row size found. Was expecting 4 and found a row with "
             "width 3\n");
  g_free (log);
  /* Every row skipped: the full width, no rows. */
  for (guint y = 0; y < 5; y++)
    for (guint x = 0; x < 10; x++)
      zelk_xform_set_dist_from_doubles (map, x, y, x, -1);
  /* With every y at -1 no row is kept: the width stays 10, the height is 0, and the map still
     passes. */
  ZT_CHECK (validate_dist_map_geometry (map, &w, &h));
  ZT_EQ_UINT (w, 10);
  ZT_EQ_UINT (h, 0);
  zelk_xform_dist_map_free (map);
  /* A NULL map fails the guard with a critical. */
  ZT_CHECK (!validate_dist_map_geometry (NULL, &w, &h));
  ZT_GLIB_LOG_IS ("CRITICAL validate_dist_map_geometry: assertion 'map' failed\n");
}

/* The table of the lines the core logs, each under the function callers know. */
typedef struct {
  /* The camera and stage opened for one log row; close_row frees them. */
  ZelkV4l2Dev *camera;
  ZelkXformDevice *xform;
} Opened;

/* Called for each row with a fresh fixture, and the result is passed to the row's function and
   then to close_row. */
static gpointer
open_for_row (const ZtLogRow *row)
{
  /* A row's data asks for a gain stage without its readback node. */
  load_stages ("/dev/zelk/", TRUE, row->data == NULL);
  /* Zeroed, so open_xform fills in both fields. */
  Opened *o = g_new0 (Opened, 1);
  o->xform = open_xform (&o->camera);
  return o;
}

/* The stage is freed before the camera, as everywhere else in this file. */
static void
close_row (gpointer fixture)
{
  Opened *o = fixture;
  zelk_xform_free_device (o->xform);
  zelk_v4l2_device_unref (o->camera);
  g_free (o);
}

/* Opens a second stage on the fixture's camera, so the open's log lines are produced inside the
   row; it is freed at once. */
static void
row_open (gpointer fixture)
{
  ZelkXformDevice *again = NULL;
  ZT_CHECK (zelk_xform_open_from_v4l2dev (((Opened *) fixture)->camera, &again));
  zelk_xform_free_device (again);
}

/* The injections that run just before this call make the write fail. */
static void
row_write_gain (gpointer fixture)
{
  ZelkXformGainMap *map = gain_pattern (4);
  ZT_CHECK (!zelk_xform_write_gain (((Opened *) fixture)->xform, map));
  zelk_xform_gain_map_free (map);
}

/* An 8 x 8 map against the 64 x 48 stage, refused at the size check. */
static void
row_write_small_gain (gpointer fixture)
{
  ZelkXformGainMap *map = zelk_xform_gain_map_new (8, 8);
  ZT_CHECK (!zelk_xform_write_gain (((Opened *) fixture)->xform, map));
  zelk_xform_gain_map_free (map);
}

/* The first format query on the gain output fails, so the write stops before any buffer request. */
static void
row_write_gain_no_format (gpointer fixture)
{
  fk_inject (GAIN, "VIDIOC_G_FMT", 1, EIO);
  row_write_gain (fixture);
}

/* Five busy answers make the write give up after the fifth attempt. */
static void
row_write_gain_busy (gpointer fixture)
{
  fk_inject_run (GAIN, "VIDIOC_REQBUFS", 1, 5, EBUSY);
  row_write_gain (fixture);
}

/* The queue fails once the buffers are granted. */
static void
row_write_gain_queue_fails (gpointer fixture)
{
  fk_inject (GAIN, "VIDIOC_QBUF", 1, EIO);
  row_write_gain (fixture);
}

/* The readback's format query fails; the map stays NULL, so nothing is freed. */
static void
row_read_gain_no_format (gpointer fixture)
{
  fk_inject (GAIN_RB, "VIDIOC_G_FMT", 1, EIO);
  ZelkXformGainMap *map = NULL;
  ZT_CHECK (!zelk_xform_read_gain (((Opened *) fixture)->xform, &map));
}

/* The same failing query makes the readback test return FALSE. */
static void
row_gain_rb_no_format (gpointer fixture)
{
  fk_inject (GAIN_RB, "VIDIOC_G_FMT", 1, EIO);
  ZT_CHECK (!zelk_xform_gain_rb_is_set (((Opened *) fixture)->xform));
}

/* The builder's format query on the gain output fails. */
static void
row_build_gain_no_format (gpointer fixture)
{
  fk_inject (GAIN, "VIDIOC_G_FMT", 1, EIO);
  ZelkXformGainMap *map = NULL;
  ZT_CHECK (!zelk_xform_build_gain_map (((Opened *) fixture)->xform, 1, &map));
}

/* The distortion builder fails at the format query on the distortion output node. */
static void
row_build_dist_no_format (gpointer fixture)
{
  fk_inject (DIST, "VIDIOC_G_FMT", 1, EIO);
  ZelkXformDistMap *map = NULL;
  ZT_CHECK (!zelk_xform_build_dist_map (((Opened *) fixture)->xform, &map));
}

static void
test_log_names (void)
{
  /* Each row gives a case name, the function run on a fresh fixture, and the level, function name
     and text of a line that must appear in its log; a non-NULL last field makes open_for_row leave
     out the gain readback node. */
  static const ZtLogRow rows[] = {
    { "open", row_open, "DEBUG", "is_legacy_videodev_path", "New video dev path found: </dev/zelk/>", FALSE,
      NULL },
    { "open", row_open, "DEBUG", "zelk_xform_open_devices", "Setting up readback device for 'Distortion'",
      FALSE, NULL },
    { "open without a gain readback", row_open, "ERROR", "zelk_xform_open_devices",
      "Failed to open readback device", FALSE, "no gain readback" },
    { "open without a gain readback", row_open, "DEBUG", "setup_v4l2_device",
      "Unable to open 'Gain' device at '/dev/zelk/xform_gain_readback3'", FALSE, "no gain readback" },
    { "write, format query fails", row_write_gain_no_format, "ERROR", "zelk_xform_write_to_device",
      "Failed to get format from v4l2 device", TRUE, NULL },
    { "write, other size", row_write_small_gain, "ERROR", "zelk_xform_write_to_device",
      "Array dimensions (8x8) do not match expected dimensions (64x48)", TRUE, NULL },
    { "write, busy", row_write_gain_busy, "ERROR", "zelk_xform_v4l2_perform_stream_op",
      "Xform device busy, max nr tries (5) reached", FALSE, NULL },
    { "write, queue fails", row_write_gain_queue_fails, "WARNING", "zelk_xform_v4l2_perform_stream_op",
      "Failed to queue buffer to xform device", FALSE, NULL },
    { "read, format query fails", row_read_gain_no_format, "ERROR", "zelk_xform_read_from_device",
      "Failed to get format from v4l2 device", TRUE, NULL },
    { "readback test, format query fails", row_gain_rb_no_format, "ERROR", "zelk_xform_rb_device_is_set",
      "Failed to get format from v4l2 device", TRUE, NULL },
    /* A failed query is the one error: the builders add none of their own. */
    { "gain builder, format query fails", row_build_gain_no_format, "ERROR", "zelk_xform_build_gain_map",
      "Failed to get format from v4l2 device", TRUE, NULL },
    { "dist builder, format query fails", row_build_dist_no_format, "ERROR", "zelk_xform_build_dist_map",
      "Failed to get format from v4l2 device", TRUE, NULL },
  };
  /* Opens, runs and closes each row in turn. */
  ZT_CHECK_LOG_ROWS (rows, open_for_row, close_row);
}

static void
test_guards (void)
{
  ZelkXformSubdev *sd = NULL;
  /* The subdevice index is checked before the pointers, so index 2 fails the range assertion even
     with a NULL stage: ZELK_XFORM_SUBDEV_NO is at most 2. */
  ZT_CHECK (!get_active_subdev (NULL, 2, &sd));
  ZT_GLIB_LOG_IS (
      "CRITICAL get_active_subdev: assertion 'subdev >= 0 && subdev < ZELK_XFORM_SUBDEV_NO' failed\n");
  /* Index 0 is in range, so the pointer assertion fires. */
  ZT_CHECK (!get_active_subdev (NULL, 0, &sd));
  ZT_GLIB_LOG_IS ("CRITICAL get_active_subdev: assertion 'xf && info' failed\n");
  /* The critical names zelk_xform_rb_device_is_set, the function the gain test reports under. */
  ZT_CHECK (!zelk_xform_gain_rb_is_set (NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_xform_rb_device_is_set: assertion 'xform' failed\n");
  ZelkXformDistMap *map = NULL;
  ZT_CHECK (!zelk_xform_read_dist (NULL, &map));
  ZT_GLIB_LOG_IS (
      "CRITICAL zelk_xform_read_dist: assertion 'xform && ZELK_DOUBLE_PTR_CHECK(retmap)' failed\n");
  /* A NULL stage is accepted, as test_open relies on after a failed open. */
  zelk_xform_free_device (NULL);
}

/* The all-NULL row marks the end of the table. */
const ZtCase zt_cases[] = {
  { "XformCore", "Open", test_open },
  { "XformCore", "PartialStages", test_partial_stages },
  { "XformCore", "Shapes", test_shapes },
  { "XformCore", "Transfers", test_transfers },
  { "XformCore", "BusyTiming", test_busy_timing },
  { "XformCore", "PackedElements", test_packed_elements },
  { "XformCore", "QueuedMemory", test_queued_memory },
  { "XformCore", "Readback", test_readback },
  { "XformCore", "DistRoundTripAndBuilders", test_dist_round_trip },
  { "XformCore", "Controls", test_controls },
  { "XformCore", "Geometry", test_geometry },
  { "XformCore", "LogNames", test_log_names },
  { "XformCore", "Guards", test_guards },
  { NULL, NULL, NULL },
};
