/* Requests and extended-control records on a fake node. */
#include <errno.h>
#include <string.h>

#include <zelk/zelk-core.h>
#include <zelk/zelk-v4l2.h>

#include <fake_kernel.h>

#include "fixture.h"
#include "ztest.h"

/* The node with the payload control table below. */
#define NODE "/dev/video0"

/* One control of each payload kind. The driver rewrites the `size` of every payload entry it
 * answers ("report_size"), as drivers may. */
static const char *const kControls =
    "{\"devices\": [{\"path\": \"" NODE "\", \"controls\": ["
    "{\"id\": \"0x00980900\", \"type\": 1, \"name\": \"Integer\", \"min\": -10, \"max\": 100000,"
    " \"default\": 74565, \"value\": 42},"
    "{\"id\": \"0x00980901\", \"type\": 2, \"name\": \"Boolean\", \"max\": 1, \"default\": 1},"
    "{\"id\": \"0x00980902\", \"type\": 4, \"name\": \"Button\", \"default\": 5},"
    "{\"id\": \"0x00980903\", \"type\": 1, \"name\": \"Disabled\", \"flags\": 1, \"max\": 9},"
    "{\"id\": \"0x009A0901\", \"type\": 5, \"name\": \"Integer64\", \"min\": 0,"
    " \"max\": \"0x200000000\", \"default\": \"0x100000000\", \"value\": \"0x1FFFFFFFF\"},"
    "{\"id\": \"0x009A0902\", \"type\": 7, \"name\": \"String\", \"flags\": 256, \"elem_size\": 33,"
    " \"elems\": 1, \"max\": 32, \"payload\": \"camera text\", \"report_size\": 12},"
    "{\"id\": \"0x009A0903\", \"type\": 1, \"name\": \"Integer Array\", \"flags\": 256,"
    " \"elem_size\": 4, \"elems\": 32, \"dims\": [4, 8], \"min\": -5, \"max\": 5, \"default\": -2,"
    " \"payload_hex\": \"0100000002000000\", \"report_size\": 4},"
    "{\"id\": \"0x009A0904\", \"type\": 256, \"name\": \"U8 Array\", \"flags\": 256, \"elem_size\": 1,"
    " \"elems\": 16, \"max\": 255, \"default\": \"0x1FF\", \"payload_hex\": \"00112233\","
    " \"report_size\": 4096},"
    "{\"id\": \"0x009A0905\", \"type\": 257, \"name\": \"U16 Array\", \"flags\": 256, \"elem_size\": 2,"
    " \"elems\": 4, \"max\": 65535, \"default\": \"0x1234\", \"payload_hex\": \"0100020003000400\"}"
    "]}]}";

/* TRUE when all n bytes at p are zero, and also when n is 0; checks that fresh payloads start
   zeroed and that copies pad with zeros. */
static gboolean
all_zero (const void *p, gsize n)
{
  const guint8 *b = p;
  for (gsize i = 0; i < n; i++)
    if (b[i])
      return FALSE;
  return TRUE;
}

/* Allocated, read from the driver (which rewrites `size`), copied and freed: under
 * G_SLICE=debug-blocks every block must come back with the size it was given. */
static void
test_payloads (void)
{
  /* payload is elems times elem_size: String 1*33=33, Integer Array 32*4=128, U8 Array 16*1=16,
     U16 Array 4*2=8. reported is the size the driver writes back: 12 for "camera text" with its
     NUL, 4 for the integer array though 8 bytes arrive, 4096 for a 16-byte buffer, and U16's own 8
     since it has no report_size. */
  static const struct {
    guint32 id;
    gsize payload;     /* bytes behind the pointer, 0 for a value in the entry */
    gsize reported;    /* the size the driver writes back */
    const char *first; /* the driver's first bytes */
    gsize first_len;
    gint64 value; /* a simple control's value */
  } cases[] = {
    { 0x00980900, 0, 0, NULL, 0, 42 },
    { 0x009A0901, 0, 0, NULL, 0, 0x1FFFFFFFFLL },
    { 0x009A0902, 33, 12, "camera text", 12, 0 },
    { 0x009A0903, 128, 4, "\1\0\0\0\2\0\0\0", 8, 0 },
    { 0x009A0904, 16, 4096, "\x00\x11\x22\x33", 4, 0 },
    { 0x009A0905, 8, 8, "\1\0\2\0\3\0\4\0", 8, 0 },
  };
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    /* fx_query gives the device's query record, and the allocation takes its shape from it. */
    const struct v4l2_query_ext_ctrl *q = fx_query (dev, cases[i].id);
    struct v4l2_ext_controls *ctrls = zelk_v4l2_alloc_ext_controls (q, 1);
    struct v4l2_ext_control *c = &ctrls->controls[0];
    ZT_EQ_UINT (ctrls->count, 1);
    ZT_EQ_UINT (ctrls->which, 0);
    ZT_EQ_UINT (c->id, cases[i].id);
    /* Simple controls carry their value in the entry, so size stays 0; payload controls get a
       zeroed buffer of the full shape. */
    ZT_EQ_UINT (c->size, cases[i].payload);
    if (cases[i].payload)
      ZT_CHECK (c->ptr && all_zero (c->ptr, cases[i].payload));

    /* The read rewrites size for payload entries, so c->size no longer matches the allocation. */
    ZT_CHECK (zelk_v4l2_get_ext_controls (dev, ctrls));
    if (cases[i].payload) {
      ZT_EQ_UINT (c->size, cases[i].reported);
      ZT_EQ_MEM (c->ptr, cases[i].first, cases[i].first_len);
    } else {
      /* Integer64 values above 32 bits sit in value64; the other simple controls use value. */
      ZT_EQ_INT (q->type == V4L2_CTRL_TYPE_INTEGER64 ? c->value64 : c->value, cases[i].value);
    }

    /* The copy is a whole payload of the control's shape holding no more than the source's
     * own `size` of its bytes. */
    struct v4l2_ext_controls *copy = zelk_v4l2_copy_ext_controls (dev, ctrls);
    struct v4l2_ext_control *d = &copy->controls[0];
    ZT_EQ_UINT (copy->count, 1);
    ZT_EQ_UINT (d->id, cases[i].id);
    /* The copy's size always comes from the query record's shape, never from the source's
       rewritten size. */
    ZT_EQ_UINT (d->size, (gsize) q->elems * q->elem_size);
    if (cases[i].payload) {
      /* Bytes copied are the smaller of the source's size and the buffer: String 12 of 33, Integer
         Array 4 of 128 (its second element stays 0), U8 Array 16 of 16 despite 4096, U16 Array 8
         of 8. */
      const gsize copied = MIN (cases[i].reported, cases[i].payload);
      ZT_CHECK (d->ptr != c->ptr);
      ZT_EQ_MEM (d->ptr, c->ptr, copied);
      ZT_CHECK (all_zero ((const guint8 *) d->ptr + copied, cases[i].payload - copied));
    } else {
      /* value64 overlaps value, so comparing it covers both kinds of simple entry. */
      ZT_EQ_INT (d->value64, c->value64);
    }
    /* Both frees take dev so the block size can come from the control's shape; ctrls' U8 entry
       reports 4096 while its block is 16 bytes. */
    zelk_v4l2_free_ext_controls (dev, copy);
    zelk_v4l2_free_ext_controls (dev, ctrls);
  }

  /* The one-control read hands out a record of the same kind. */
  struct v4l2_ext_controls *one = NULL;
  /* get_ext_control allocates the record and hands it out through the out-pointer, which must
     start NULL; the caller frees it. */
  ZT_CHECK (zelk_v4l2_get_ext_control (dev, 0x009A0902, &one));
  ZT_EQ_STR ((const char *) one->controls[0].ptr, "camera text");
  zelk_v4l2_free_ext_controls (dev, one);
  /* Reset before reuse, since the out-pointer has to point at NULL. */
  one = NULL;
  ZT_CHECK (zelk_v4l2_get_ext_control (dev, 0x009A0901, &one));
  ZT_EQ_INT (one->controls[0].value64, 0x1FFFFFFFFLL);
  zelk_v4l2_free_ext_controls (dev, one);
  zelk_v4l2_device_unref (dev);
}

/* A single payload entry freed by itself clears the entry. */
static void
test_payload_entry (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  const struct v4l2_query_ext_ctrl *q = fx_query (dev, 0x009A0904);
  struct v4l2_ext_control c;
  /* Filling with 0xAB shows that allocation sets id and size itself instead of relying on zeroed
     memory. */
  memset (&c, 0xAB, sizeof c);
  zelk_v4l2_ext_control_allocate_payload (q, &c);
  ZT_EQ_UINT (c.id, 0x009A0904);
  /* 16 elements of 1 byte. */
  ZT_EQ_UINT (c.size, 16);
  /* A smaller size like one a driver might write back; the free still has to release the 16-byte
     block. */
  c.size = 3; /* a driver's answer */
  zelk_v4l2_ext_control_free_payload (q, &c);
  /* Freeing resets ptr, id and size to zero. */
  ZT_CHECK (c.ptr == NULL);
  ZT_EQ_UINT (c.id, 0);
  ZT_EQ_UINT (c.size, 0);
  zelk_v4l2_device_unref (dev);
}

static void
test_defaults (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  static const struct {
    guint32 id;
    gboolean ok;
    /* The Button's table default is 5, yet its default reads as 0; the Integer64 default above 32
       bits is checked in value64. */
    gint64 value;
  } simple[] = {
    { 0x00980900, TRUE, 74565 },
    { 0x00980901, TRUE, 1 },
    { 0x00980902, TRUE, 0 },
    { 0x009A0901, TRUE, 0x100000000LL },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (simple); i++) {
    /* value64 starts at -1, so a default that is never written shows up. */
    struct v4l2_ext_control c = { .id = simple[i].id, .value64 = -1 };
    ZT_EQ_INT (zelk_v4l2_set_ext_ctrl_default (dev, &c), simple[i].ok);
    if (simple[i].id == 0x009A0901)
      ZT_EQ_INT (c.value64, simple[i].value);
    else
      ZT_EQ_INT (c.value, simple[i].value);
  }

  /* Payload controls: every element gets the default, cut to the element's size. */
  static const struct {
    guint32 id;
    gsize n;
    gsize elem_size;
    /* U8 Array's default 0x1FF is cut to one byte, 0xFF; U16 Array keeps 0x1234; the integer
       array's -2 appears as 0xFFFFFFFE in four bytes. */
    guint32 element;
  } arrays[] = {
    { 0x009A0904, 16, 1, 0xFF },
    { 0x009A0905, 4, 2, 0x1234 },
    { 0x009A0903, 32, 4, 0xFFFFFFFE },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (arrays); i++) {
    const struct v4l2_query_ext_ctrl *q = fx_query (dev, arrays[i].id);
    struct v4l2_ext_controls *ctrls = zelk_v4l2_alloc_ext_controls (q, 1);
    void *payload = ctrls->controls[0].ptr;
    ZT_CHECK (zelk_v4l2_set_ext_ctrl_default (dev, &ctrls->controls[0]));
    /* The default is written into the existing payload, so the pointer stays the same. */
    ZT_EQ_PTR (ctrls->controls[0].ptr, payload);
    /* Copying elem_size bytes into a zeroed guint32 gives the element's value for the comparison. */
    for (gsize e = 0; e < arrays[i].n; e++) {
      guint32 element = 0;
      memcpy (&element, (const guint8 *) payload + e * arrays[i].elem_size, arrays[i].elem_size);
      ZT_EQ_UINT (element, arrays[i].element);
    }
    zelk_v4l2_free_ext_controls (dev, ctrls);
  }

  /* Refusals. */
  zt_debug_begin ();
  /* Refused in turn: a string control, an id the device lacks (logged as 9963929), a payload
     control without a buffer, and one whose size 15 is below the 16 bytes its shape needs. */
  struct v4l2_ext_control text = { .id = 0x009A0902 };
  ZT_CHECK (!zelk_v4l2_set_ext_ctrl_default (dev, &text));
  struct v4l2_ext_control unknown = { .id = 0x00980999 };
  ZT_CHECK (!zelk_v4l2_set_ext_ctrl_default (dev, &unknown));
  struct v4l2_ext_control no_payload = { .id = 0x009A0904, .size = 16, .ptr = NULL };
  ZT_CHECK (!zelk_v4l2_set_ext_ctrl_default (dev, &no_payload));
  guint8 shorter[15] = { 0 };
  struct v4l2_ext_control short_payload = { .id = 0x009A0904, .size = 15, .ptr = shorter };
  ZT_CHECK (!zelk_v4l2_set_ext_ctrl_default (dev, &short_payload));
  /* The short buffer is left untouched by the refusal. */
  ZT_CHECK (all_zero (shorter, sizeof shorter));
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "ERROR zelk_v4l2_set_ext_ctrl_default: Unable to set ext ctrl 'String' to default\n"
                  "ERROR zelk_v4l2_set_ext_ctrl_default: Unable to retrieve info for control with id "
                  "'9963929'\n"
                  "ERROR zelk_v4l2_set_ext_ctrl_default: Unable to set ext ctrl 'U8 Array' to default\n"
                  "ERROR zelk_v4l2_set_ext_ctrl_default: Unable to set ext ctrl 'U8 Array' to default\n");
  g_free (log);
  zelk_v4l2_device_unref (dev);
}

static void
test_disabled_control (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  /* Clearing the log lets the counts below cover only these calls. */
  fx_clear_log ();
  struct v4l2_ext_controls *ctrls = NULL;
  /* The Disabled control (flag 1) is refused and the out-pointer stays NULL. */
  ZT_CHECK (!zelk_v4l2_get_ext_control (dev, 0x00980903, &ctrls));
  ZT_CHECK (ctrls == NULL);
  struct v4l2_ext_controls *mine = zelk_v4l2_alloc_ext_controls (fx_query (dev, 0x00980903), 1);
  ZT_CHECK (!zelk_v4l2_get_ext_control_using_struct (dev, 0x00980903, mine));
  /* Each refusal made one query and no read: the disabled flag is caught before any G_EXT_CTRLS is
     sent. */
  ZT_EQ_UINT (fx_count_calls (NODE, "VIDIOC_QUERY_EXT_CTRL"), 2);
  ZT_EQ_UINT (fx_count_calls (NODE, "VIDIOC_G_EXT_CTRLS"), 0);

  /* An absent control is refused the same way; an enabled one lets the record be read. */
  ZT_CHECK (!zelk_v4l2_get_ext_control (dev, 0x00980999, &ctrls));
  /* mine is reused after its own control was refused; an absent id makes no read either. */
  ZT_CHECK (!zelk_v4l2_get_ext_control_using_struct (dev, 0x00980999, mine));
  ZT_EQ_UINT (fx_count_calls (NODE, "VIDIOC_G_EXT_CTRLS"), 0);
  struct v4l2_ext_controls *enabled = zelk_v4l2_alloc_ext_controls (fx_query (dev, 0x00980900), 1);
  ZT_CHECK (zelk_v4l2_get_ext_control_using_struct (dev, 0x00980900, enabled));
  /* The enabled Integer reads its table value 42 with a single read. */
  ZT_EQ_INT (enabled->controls[0].value, 42);
  ZT_EQ_UINT (fx_count_calls (NODE, "VIDIOC_G_EXT_CTRLS"), 1);
  zelk_v4l2_free_ext_controls (dev, enabled);
  zelk_v4l2_free_ext_controls (dev, mine);

  /* A failed read frees its record and hands out nothing. */
  fk_inject (NODE, "VIDIOC_G_EXT_CTRLS", 1, EIO);
  /* With the read failing with EIO, the record allocated inside the call is freed there and ctrls
     stays NULL. */
  ZT_CHECK (!zelk_v4l2_get_ext_control (dev, 0x009A0902, &ctrls));
  ZT_CHECK (ctrls == NULL);
  zelk_v4l2_device_unref (dev);
}

/* Entries with ids the device does not know are reported and left alone. */
static void
test_unknown_entries (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  /* Records built by hand: 0x00990001 isn't on the device, 0x00980900 is. */
  struct v4l2_query_ext_ctrl foreign[2] = { { .id = 0x00990001, .type = 1 },
                                            { .id = 0x00980900, .type = 1 } };
  /* Allocation takes no device and works from the records alone, so the unknown id is still
     allocated. */
  struct v4l2_ext_controls *ctrls = zelk_v4l2_alloc_ext_controls (foreign, 2);
  ctrls->controls[0].value = 9;
  ctrls->controls[1].value = 11;
  struct v4l2_ext_controls *copy = zelk_v4l2_copy_ext_controls (dev, ctrls);
  /* The copy zeroes the unknown entry, id and value both 0, and copies the known one. */
  ZT_EQ_UINT (copy->controls[0].id, 0);
  ZT_EQ_INT (copy->controls[0].value, 0);
  ZT_EQ_UINT (copy->controls[1].id, 0x00980900);
  ZT_EQ_INT (copy->controls[1].value, 11);
  zt_debug_begin ();
  zelk_v4l2_free_ext_controls (dev, ctrls);
  gchar *log = zt_debug_end ();
  /* Freeing logs the unknown id in decimal (10027009 is 0x00990001) and goes on. */
  ZT_EQ_STR (log, "ERROR zelk_v4l2_free_ext_controls: Unable to retrieve info on control with id "
                  "'10027009' on cleanup\n");
  g_free (log);
  /* The copy's unknown entry was zeroed: id 0 is not a control either. */
  zt_debug_begin ();
  zelk_v4l2_free_ext_controls (dev, copy);
  log = zt_debug_end ();
  ZT_EQ_STR (log, "ERROR zelk_v4l2_free_ext_controls: Unable to retrieve info on control with id "
                  "'0' on cleanup\n");
  g_free (log);
  zelk_v4l2_device_unref (dev);
}

static void
test_preconditions (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  /* set is a live record, used below to show that get_ext_control refuses an out-pointer already
     pointing at one. */
  struct v4l2_ext_controls *set = zelk_v4l2_alloc_ext_controls (fx_query (dev, 0x00980900), 1);
  struct v4l2_ext_control entry = { 0 };

  /* Each request wrapper answers a missing argument with a GLib critical and FALSE; the asserted
     condition text names the argument. */
  ZT_CHECK (!zelk_v4l2_get_param (NULL, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_param: assertion 'dev && streamaparm' failed\n");
  ZT_CHECK (!zelk_v4l2_set_param (dev, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_set_param: assertion 'dev && streamaparm' failed\n");
  ZT_CHECK (!zelk_v4l2_get_fmt (dev, 1, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_fmt: assertion 'fmt' failed\n");
  ZT_CHECK (!zelk_v4l2_get_fmt (NULL, 1, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_fmt: assertion 'dev' failed\n");
  ZT_CHECK (!zelk_v4l2_get_caps (dev, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_caps: assertion 'caps' failed\n");
  ZT_CHECK (!zelk_v4l2_enum_fmt (dev, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_enum_fmt: assertion 'dev && fmt' failed\n");
  ZT_CHECK (!zelk_v4l2_enum_frame_sizes (dev, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_enum_frame_sizes: assertion 'dev && fs' failed\n");
  ZT_CHECK (!zelk_v4l2_enum_frame_intervals (dev, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_enum_frame_intervals: assertion 'dev && fi' failed\n");
  ZT_CHECK (!zelk_v4l2_query_ext_control (dev, NULL, TRUE));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_query_ext_control: assertion 'qctrl' failed\n");
  ZT_CHECK (!zelk_v4l2_get_ext_controls (dev, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_ext_controls: assertion 'controls' failed\n");
  ZT_CHECK (!zelk_v4l2_set_ext_controls (dev, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_set_ext_controls: assertion 'controls' failed\n");
  ZT_CHECK (!zelk_v4l2_query_menu (dev, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_query_menu: assertion 'qmenu' failed\n");
  ZT_CHECK (!zelk_v4l2_get_selection (dev, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_selection: assertion 'sel' failed\n");
  ZT_CHECK (!zelk_v4l2_set_fmt_full (dev, NULL, TRUE));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_set_fmt_full: assertion 'format' failed\n");
  ZT_CHECK (!zelk_v4l2_get_event (NULL, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_event: assertion 'dev' failed\n");
  /* poll returns 0, the same as a timeout, when the device is missing. */
  ZT_EQ_INT (zelk_v4l2_poll_for_event (NULL, 0), 0);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_poll_for_event: assertion 'dev' failed\n");
  zelk_v4l2_subscribe_event (NULL, 1, TRUE);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_subscribe_event: assertion 'dev' failed\n");

  /* Payload helpers and record allocation refuse NULL records and entries. */
  zelk_v4l2_ext_control_allocate_payload (NULL, &entry);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_ext_control_allocate_payload: assertion 'qctrl' failed\n");
  zelk_v4l2_ext_control_free_payload (fx_query (dev, 0x00980900), NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_ext_control_free_payload: assertion 'ctrl' failed\n");
  zelk_v4l2_ext_control_copy_payload (fx_query (dev, 0x00980900), NULL, &entry);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_ext_control_copy_payload: assertion 'srcctrl' failed\n");
  zelk_v4l2_ext_control_copy_payload (fx_query (dev, 0x00980900), &entry, NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_ext_control_copy_payload: assertion 'targetctrl' failed\n");
  ZT_CHECK (zelk_v4l2_alloc_ext_controls (NULL, 1) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_alloc_ext_controls: assertion 'qctrlarr' failed\n");
  zelk_v4l2_free_ext_controls (dev, NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_free_ext_controls: assertion 'ctrls' failed\n");
  ZT_CHECK (zelk_v4l2_copy_ext_controls (dev, NULL) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_copy_ext_controls: assertion 'srcctrls' failed\n");
  ZT_CHECK (!zelk_v4l2_set_ext_ctrl_default (NULL, &entry));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_set_ext_ctrl_default: assertion 'dev != NULL' failed\n");
  ZT_CHECK (!zelk_v4l2_set_ext_ctrl_default (dev, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_set_ext_ctrl_default: assertion 'ctrl != NULL' failed\n");
  /* set is not NULL, so the double-pointer check refuses the call and set is still freed below. */
  ZT_CHECK (!zelk_v4l2_get_ext_control (dev, 0x00980900, &set));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_ext_control: assertion "
                  "'dev && ZELK_DOUBLE_PTR_CHECK(ret_controls)' failed\n");
  ZT_CHECK (!zelk_v4l2_get_ext_control_using_struct (dev, 0x00980900, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_ext_control_using_struct: assertion 'controls' failed\n");
  zelk_v4l2_free_ext_controls (dev, set);
  zelk_v4l2_device_unref (dev);
}

/* The camera node with formats, frame sizes, intervals, a crop selection and two controls. */
#define CAMERA "/dev/video1"

static const char *const kCamera =
    "{\"devices\": [{\"path\": \"" CAMERA "\", \"driver\": \"vx\", \"card\": \"sensor\","
    " \"formats\": [{\"fourcc\": \"GREY\", \"description\": \"Greyscale\", \"sizes\": ["
    "   {\"width\": 1920, \"height\": 1080, \"intervals\": [[1, 30], [1, 60]]},"
    "   {\"width\": 640, \"height\": 480}]},"
    "  {\"fourcc\": \"YUYV\", \"description\": \"YUYV 4:2:2\", \"sizes\": [{\"width\": 640, \"height\": "
    "480}]}],"
    " \"format\": {\"fourcc\": \"GREY\", \"width\": 1920, \"height\": 1080},"
    " \"selection\": {\"crop\": {\"left\": 8, \"top\": 4, \"width\": 1904, \"height\": 1072}},"
    " \"controls\": ["
    "  {\"id\": \"0x00980900\", \"type\": 1, \"name\": \"Gain\", \"max\": 100, \"value\": 1},"
    "  {\"id\": \"0x00980901\", \"type\": 3, \"name\": \"Mode\", \"max\": 2,"
    "   \"menu\": [{\"index\": 0, \"name\": \"Off\"}, {\"index\": 1, \"name\": \"Auto\"}]}"
    "]}]}";

/* Resets the fixture, loads kCamera and opens CAMERA. */
static ZelkV4l2Dev *
open_camera (void)
{
  fx_reset ();
  fx_load (kCamera);
  return fx_open (CAMERA);
}

/* Each wrapper issues its request on the device's descriptor and reports the driver's answer. */
static void
test_requests (void)
{
  ZelkV4l2Dev *dev = open_camera ();

  struct v4l2_capability caps;
  ZT_CHECK (zelk_v4l2_get_caps (dev, &caps));
  ZT_EQ_STR ((const char *) caps.driver, "vx");
  ZT_EQ_STR ((const char *) caps.card, "sensor");

  struct v4l2_format fmt;
  /* Filling with 0x5A makes stale bytes visible, so the fields checked below must come from the
     driver. */
  memset (&fmt, 0x5A, sizeof fmt);
  ZT_CHECK (zelk_v4l2_get_fmt (dev, V4L2_BUF_TYPE_VIDEO_CAPTURE, &fmt));
  ZT_EQ_UINT (fmt.type, V4L2_BUF_TYPE_VIDEO_CAPTURE);
  ZT_EQ_UINT (fmt.fmt.pix.width, 1920);
  ZT_EQ_UINT (fmt.fmt.pix.pixelformat, V4L2_PIX_FMT_GREY);
  /* A failed request must leave the struct exactly as it was. */
  struct v4l2_format untouched = fmt;
  /* The camera table has no output format, so VIDEO_OUTPUT is refused. */
  ZT_CHECK (!zelk_v4l2_get_fmt (dev, V4L2_BUF_TYPE_VIDEO_OUTPUT, &fmt));
  ZT_EQ_MEM (&fmt, &untouched, sizeof fmt);

  /* Index 1 is the second format, YUYV; index 2 is past the two formats and fails. */
  struct v4l2_fmtdesc desc = { .index = 1, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE };
  ZT_CHECK (zelk_v4l2_enum_fmt (dev, &desc));
  ZT_EQ_UINT (desc.pixelformat, V4L2_PIX_FMT_YUYV);
  desc.index = 2;
  ZT_CHECK (!zelk_v4l2_enum_fmt (dev, &desc));

  /* GREY's second size is a discrete 640x480; index 2 is past its two sizes. */
  struct v4l2_frmsizeenum size = { .index = 1, .pixel_format = V4L2_PIX_FMT_GREY };
  ZT_CHECK (zelk_v4l2_enum_frame_sizes (dev, &size));
  ZT_EQ_UINT (size.type, V4L2_FRMSIZE_TYPE_DISCRETE);
  ZT_EQ_UINT (size.discrete.width, 640);
  size.index = 2;
  ZT_CHECK (!zelk_v4l2_enum_frame_sizes (dev, &size));

  /* 1920x1080 GREY lists 1/30 and 1/60; index 1 is 1/60 and index 2 doesn't exist. */
  struct v4l2_frmivalenum ival = {
    .index = 1, .pixel_format = V4L2_PIX_FMT_GREY, .width = 1920, .height = 1080
  };
  ZT_CHECK (zelk_v4l2_enum_frame_intervals (dev, &ival));
  ZT_EQ_UINT (ival.discrete.numerator, 1);
  ZT_EQ_UINT (ival.discrete.denominator, 60);
  ival.index = 2;
  ZT_CHECK (!zelk_v4l2_enum_frame_intervals (dev, &ival));

  struct v4l2_streamparm parm = { .type = V4L2_BUF_TYPE_VIDEO_CAPTURE };
  parm.parm.capture.timeperframe.numerator = 1;
  parm.parm.capture.timeperframe.denominator = 15;
  ZT_CHECK (zelk_v4l2_set_param (dev, &parm));
  /* Clearing the params before reading shows that the 15 comes back from the driver. */
  memset (&parm.parm, 0, sizeof parm.parm);
  ZT_CHECK (zelk_v4l2_get_param (dev, &parm));
  ZT_EQ_UINT (parm.parm.capture.timeperframe.denominator, 15);

  struct v4l2_selection sel = { .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .target = V4L2_SEL_TGT_CROP };
  ZT_CHECK (zelk_v4l2_get_selection (dev, &sel));
  ZT_EQ_INT (sel.r.left, 8);
  ZT_EQ_UINT (sel.r.width, 1904);
  /* The table has only a crop rectangle, so the compose target is refused. */
  sel.target = V4L2_SEL_TGT_COMPOSE;
  ZT_CHECK (!zelk_v4l2_get_selection (dev, &sel));

  /* With TRUE each call asks for the control after q.id: from 0 it gives Gain, then Mode, then a
     refusal past the end. With FALSE the exact id is queried. */
  struct v4l2_query_ext_ctrl q = { 0 };
  ZT_CHECK (zelk_v4l2_query_ext_control (dev, &q, TRUE));
  ZT_EQ_UINT (q.id, 0x00980900);
  ZT_CHECK (zelk_v4l2_query_ext_control (dev, &q, TRUE));
  ZT_EQ_UINT (q.id, 0x00980901);
  ZT_CHECK (!zelk_v4l2_query_ext_control (dev, &q, TRUE));
  q.id = 0x00980900;
  ZT_CHECK (zelk_v4l2_query_ext_control (dev, &q, FALSE));
  ZT_EQ_STR ((const char *) q.name, "Gain");

  /* Mode lists indices 0 and 1, so index 2 is refused. */
  struct v4l2_querymenu menu = { .id = 0x00980901, .index = 1 };
  ZT_CHECK (zelk_v4l2_query_menu (dev, &menu));
  ZT_EQ_STR ((const char *) menu.name, "Auto");
  menu.index = 2;
  ZT_CHECK (!zelk_v4l2_query_menu (dev, &menu));

  struct v4l2_event event;
  /* Nothing is subscribed or queued, so there is no event to dequeue. */
  ZT_CHECK (!zelk_v4l2_get_event (dev, &event));
  zelk_v4l2_device_unref (dev);
}

static void
test_set_format (void)
{
  ZelkV4l2Dev *dev = open_camera ();
  struct v4l2_format fmt = { .type = V4L2_BUF_TYPE_VIDEO_CAPTURE };
  fmt.fmt.pix.width = 640;
  fmt.fmt.pix.height = 480;
  fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
  /* TRUE only tries the format: the driver answers but the current format stays GREY. */
  ZT_CHECK (zelk_v4l2_set_fmt_full (dev, &fmt, TRUE));
  struct v4l2_format now;
  ZT_CHECK (zelk_v4l2_get_fmt (dev, V4L2_BUF_TYPE_VIDEO_CAPTURE, &now));
  ZT_EQ_UINT (now.fmt.pix.pixelformat, V4L2_PIX_FMT_GREY); /* a try changes nothing */
  /* FALSE sets it, and the next read shows YUYV at 640 wide. */
  ZT_CHECK (zelk_v4l2_set_fmt_full (dev, &fmt, FALSE));
  ZT_CHECK (zelk_v4l2_get_fmt (dev, V4L2_BUF_TYPE_VIDEO_CAPTURE, &now));
  ZT_EQ_UINT (now.fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);
  ZT_EQ_UINT (now.fmt.pix.width, 640);

  /* Both refusals are logged under the one name, with the system's error text. */
  static const struct {
    const char *op;
    gboolean try_only;
    int err;
    const char *text;
  } refusals[] = {
    { "VIDIOC_TRY_FMT", TRUE, EINVAL, "Invalid argument" },
    { "VIDIOC_S_FMT", FALSE, EBUSY, "Device or resource busy" },
  };
  /* Each case injects an error into its own request, yet both the try and the set log under the
     "VIDIOC_S_FMT" label. */
  for (gsize i = 0; i < G_N_ELEMENTS (refusals); i++) {
    fk_inject (CAMERA, refusals[i].op, 1, refusals[i].err);
    zt_debug_begin ();
    ZT_CHECK (!zelk_v4l2_set_fmt_full (dev, &fmt, refusals[i].try_only));
    gchar *log = zt_debug_end ();
    gchar *expected =
        g_strdup_printf ("ERROR zelk_v4l2_set_fmt_full: VIDIOC_S_FMT: IOCTL error: %s\n", refusals[i].text);
    ZT_EQ_STR (log, expected);
    g_free (expected);
    g_free (log);
  }
  zelk_v4l2_device_unref (dev);
}

static void
set_gain (ZelkV4l2Dev *dev, gint value)
{
  /* A one-entry request on the stack for Gain; a simple entry holds its value itself, so nothing
     is allocated or freed. */
  struct v4l2_ext_control c = { .id = 0x00980900, .value = value };
  struct v4l2_ext_controls ctrls = { .count = 1, .controls = &c };
  /* Fails the test if the driver refuses the write. */
  ZT_CHECK (zelk_v4l2_set_ext_controls (dev, &ctrls));
}

/* Events reach the device once subscribed; its own changes only with feedback allowed. */
static void
test_events (void)
{
  ZelkV4l2Dev *dev = open_camera ();
  gint64 start = g_get_monotonic_time ();
  /* With nothing subscribed, a zero timeout returns 0 at once; the elapsed time must stay under
     100 ms (100000 µs). */
  ZT_EQ_INT (zelk_v4l2_poll_for_event (dev, 0), 0);
  ZT_CHECK (g_get_monotonic_time () - start < 100000);

  /* TRUE allows feedback, so the device's own write of 7 raises an event. */
  zelk_v4l2_subscribe_event (dev, 0x00980900, TRUE);
  set_gain (dev, 7);
  ZT_CHECK (zelk_v4l2_poll_for_event (dev, 1000) > 0);
  struct v4l2_event event;
  memset (&event, 0, sizeof event);
  ZT_CHECK (zelk_v4l2_get_event (dev, &event));
  ZT_EQ_UINT (event.type, V4L2_EVENT_CTRL);
  ZT_EQ_UINT (event.id, 0x00980900);
  ZT_EQ_INT (event.u.ctrl.value, 7);
  /* changes carries the value-changed bit. */
  ZT_CHECK (event.u.ctrl.changes & V4L2_EVENT_CTRL_CH_VALUE);

  /* After unsubscribing everything, writing 8 queues nothing. */
  zelk_v4l2_unsubscribe_all_events (dev);
  set_gain (dev, 8);
  ZT_EQ_INT (zelk_v4l2_poll_for_event (dev, 0), 0);

  /* Without feedback the device's own write of 9 isn't reported, but a driver-side change to 10
     through fk_device_update is. */
  zelk_v4l2_subscribe_event (dev, 0x00980900, FALSE);
  set_gain (dev, 9);
  ZT_EQ_INT (zelk_v4l2_poll_for_event (dev, 0), 0);
  ZT_EQ_INT (fk_device_update (CAMERA, "{\"controls\": {\"0x00980900\": 10}}"), 0);
  ZT_CHECK (zelk_v4l2_poll_for_event (dev, 1000) > 0);
  ZT_CHECK (zelk_v4l2_get_event (dev, &event));
  ZT_EQ_INT (event.u.ctrl.value, 10);

  /* After the single control is unsubscribed, a driver-side change to 11 queues nothing. */
  zelk_v4l2_unsubscribe_event (dev, 0x00980900);
  ZT_EQ_INT (fk_device_update (CAMERA, "{\"controls\": {\"0x00980900\": 11}}"), 0);
  ZT_EQ_INT (zelk_v4l2_poll_for_event (dev, 0), 0);

  /* Every control the driver lists is subscribed. */
  fx_clear_log ();
  /* One subscription for each control the camera lists, 2 here. */
  zelk_v4l2_subscribe_ctrl_events (dev, FALSE);
  ZT_EQ_UINT (fx_count_calls (CAMERA, "VIDIOC_SUBSCRIBE_EVENT"), 2);
  ZT_EQ_INT (fk_device_update (CAMERA, "{\"controls\": {\"0x00980901\": 1}}"), 0);
  /* The driver-side change to Mode is dequeued without polling first and carries Mode's id. */
  ZT_CHECK (zelk_v4l2_get_event (dev, &event));
  ZT_EQ_UINT (event.id, 0x00980901);
  zelk_v4l2_device_unref (dev);
}

/* Test list for the runner (suite name, test name, function), closed by an all-NULL entry. */
const ZtCase zt_cases[] = {
  { "V4l2ExtControls", "Payloads", test_payloads },
  { "V4l2ExtControls", "PayloadEntry", test_payload_entry },
  { "V4l2ExtControls", "Defaults", test_defaults },
  { "V4l2ExtControls", "DisabledControl", test_disabled_control },
  { "V4l2ExtControls", "UnknownEntries", test_unknown_entries },
  { "V4l2ExtControls", "Preconditions", test_preconditions },
  { "V4l2Requests", "Requests", test_requests },
  { "V4l2Requests", "SetFormat", test_set_format },
  { "V4l2Requests", "Events", test_events },
  { NULL, NULL, NULL },
};
