/* Text forms of formats, control queries, values and events, and values parsed from text. */
#include <string.h>

#include <zelk/zelk-core.h>
#include <zelk/zelk-v4l2.h>

#include <fake_kernel.h>

#include "fixture.h"
#include "ztest.h"

/* Device path used both inside the control description and for opening the device, so the two
   always name the same node. */
#define NODE "/dev/video0"

/* Checks a new text against the expected one and frees it. */
#define ZT_TEXT_IS(text, expected)                                                                           \
  do {                                                                                                       \
    gchar *zt_text = (text);                                                                                 \
    ZT_EQ_STR (zt_text, (expected));                                                                         \
    g_free (zt_text);                                                                                        \
  } while (0)

/* Checks the module's records since zt_debug_begin. */
#define ZT_RECORDS_ARE(expected)                                                                             \
  do {                                                                                                       \
    gchar *zt_log = zt_debug_end ();                                                                         \
    ZT_EQ_STR (zt_log, (expected));                                                                          \
    g_free (zt_log);                                                                                         \
  } while (0)

/* Builds a single-value control description for the formatting and parsing calls below. It
   zero-fills the record first, so reserved bytes, dims and nr_of_dims are 0 unless a caller sets
   them. g_strlcpy keeps at most 31 bytes of the name plus a NUL. Element size follows the type: 8
   for Integer64 and 4 for every other type, with one element. */
static struct v4l2_query_ext_ctrl
make_query (guint32 id, guint32 type, const char *name, gint64 min, gint64 max, guint64 step, gint64 def,
            guint32 flags)
{
  struct v4l2_query_ext_ctrl q;
  memset (&q, 0, sizeof q);
  q.id = id;
  q.type = type;
  g_strlcpy (q.name, name, sizeof q.name);
  q.minimum = min;
  q.maximum = max;
  q.step = step;
  q.default_value = def;
  q.flags = flags;
  q.elem_size = type == V4L2_CTRL_TYPE_INTEGER64 ? 8 : 4;
  q.elems = 1;
  return q;
}

/* A payload control of n elements of elem_size bytes. */
static struct v4l2_query_ext_ctrl
make_array (guint32 type, const char *name, guint32 elem_size, guint32 n)
{
  /* Every array shares id 0x009A0903, which the query lines show in decimal as {10094851}. The
     range 0..255, step 1 and default 0 are placeholders that callers override when they matter. */
  struct v4l2_query_ext_ctrl q =
      make_query (0x009A0903, type, name, 0, 255, 1, 0, V4L2_CTRL_FLAG_HAS_PAYLOAD);
  q.elem_size = elem_size;
  q.elems = n;
  /* One dimension holding all n elements; callers that want a grid overwrite nr_of_dims and dims. */
  q.nr_of_dims = 1;
  q.dims[0] = n;
  return q;
}

/* Converts four-character codes both ways and checks that text of the wrong length is refused
   without changing the output. */
static void
test_fourcc (void)
{
  static const struct {
    const char *text;
    guint32 code;
  } cases[] = {
    { "YUYV", 0x56595559 },
    { "GREY", 0x59455247 },
    /* Bytes of 0x80 and above set only their own byte. */
    { "\x80"
      "ABC",
      0x43424180 },
    { "AB\xff"
      "D",
      0x44FF4241 },
  };
  /* Each case is checked in both directions. Parsing the text must give the code, and formatting
     the code must give back the same text. Example: "\x80ABC" gives 0x43424180, so the first
     character lands in the lowest byte, and a byte of 0x80 does not sign-extend into the bytes
     above it. */
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    guint32 code = 0;
    ZT_CHECK (zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat (cases[i].text, &code));
    ZT_EQ_UINT (code, cases[i].code);
    ZT_TEXT_IS (zelk_v4l2_serdes_v4l2_pixelformat_to_string (cases[i].code), cases[i].text);
  }
  /* A zero byte ends the text. */
  ZT_TEXT_IS (zelk_v4l2_serdes_v4l2_pixelformat_to_string (0x56005559), "YU");
  /* A zero code stops at its first byte and so gives an empty, not a NULL, text. */
  ZT_TEXT_IS (zelk_v4l2_serdes_v4l2_pixelformat_to_string (0), "");

  /* Captures the module's records from here until ZT_RECORDS_ARE, so the three refusals below must
     each leave exactly one line. */
  zt_debug_begin ();
  /* Sentinel output: a refused parse of 3, 5 or 0 characters must leave it holding 0x12345678. */
  guint32 kept = 0x12345678;
  ZT_CHECK (!zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat ("YUV", &kept));
  ZT_CHECK (!zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat ("YUYV1", &kept));
  ZT_CHECK (!zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat ("", &kept));
  ZT_EQ_UINT (kept, 0x12345678);
  ZT_RECORDS_ARE ("ERROR zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat: Incorrect string length "
                  "for pixformat ('YUV'): expects 4 chars (FCC)\n"
                  "ERROR zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat: Incorrect string length "
                  "for pixformat ('YUYV1'): expects 4 chars (FCC)\n"
                  "ERROR zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat: Incorrect string length "
                  "for pixformat (''): expects 4 chars (FCC)\n");

  /* Only width, height and the pixel format code appear in the text. The other fields stay zeroed
     by the memset and do not show. */
  struct v4l2_format fmt;
  memset (&fmt, 0, sizeof fmt);
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = 640;
  fmt.fmt.pix.height = 480;
  fmt.fmt.pix.pixelformat = 0x56595559;
  ZT_TEXT_IS (zelk_v4l2_serdes_v4l2_format_to_string (&fmt), "width: 640, height: 480, pixelformat: YUYV");
}

/* Maps control type numbers to their fixed names, and expects NULL plus an error record for
   numbers without a name. */
static void
test_type_names (void)
{
  static const struct {
    guint32 type;
    const char *name;
  } cases[] = {
    { 1, "Integer" },      { 2, "Boolean" },       { 3, "Menu" },    { 4, "Button" },
    { 5, "Integer64" },    { 6, "Control Class" }, { 7, "String" },  { 8, "Bitmask" },
    { 9, "Integer Menu" }, { 0x100, "U8" },        { 0x101, "U16" }, { 0x102, "U32" },
  };
  /* Covers the nine basic types 1..9 and the three array types 0x100..0x102. */
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++)
    ZT_EQ_STR (zelk_v4l2_serdes_v4l2_type_to_string (cases[i].type), cases[i].name);
  /* The names are static: the same text every time. */
  ZT_EQ_PTR (zelk_v4l2_serdes_v4l2_type_to_string (1), zelk_v4l2_serdes_v4l2_type_to_string (1));

  /* 0x103, the next number after U32, and 0 are both unnamed. The record prints them in decimal
     ('259', '0'). */
  zt_debug_begin ();
  ZT_CHECK (zelk_v4l2_serdes_v4l2_type_to_string (0x103) == NULL);
  ZT_CHECK (zelk_v4l2_serdes_v4l2_type_to_string (0) == NULL);
  ZT_RECORDS_ARE ("ERROR zelk_v4l2_serdes_v4l2_type_to_string: Unhandled v4l2 type '259'\n"
                  "ERROR zelk_v4l2_serdes_v4l2_type_to_string: Unhandled v4l2 type '0'\n");
}

/* Formats a control description as one line. TRUE aligns the line into columns: the name is
   right-aligned in a padded field and the "{id} (type)" part is padded before the colon. FALSE
   drops all padding. Every field, including the last, is followed by one space. */
static void
test_query_lines (void)
{
  struct v4l2_query_ext_ctrl gain = make_query (100, V4L2_CTRL_TYPE_INTEGER, "Gain", 0, 255, 1, 16, 0);
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_query (&gain, TRUE),
              "                          Gain {100} (Integer)          : "
              "range:[0,255] step:1 default:16 elem_size:4 elems:1 ");
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_query (&gain, FALSE),
              "Gain {100} (Integer): range:[0,255] step:1 default:16 elem_size:4 elems:1 ");

  /* 64-bit range, an unsigned step above the signed range, named and unnamed flag bits. */
  struct v4l2_query_ext_ctrl wide = make_query (0x009A0901, V4L2_CTRL_TYPE_INTEGER64, "Exposure Time",
                                                -5000000000LL, 5000000000LL, G_MAXUINT64, -1, 0x1004);
  /* The id 0x009A0901 prints as 10094849. Both 64-bit bounds print in full, and a step of
     G_MAXUINT64 prints unsigned. Flags 0x1004 split into the named bit 0x4 "read only" and the
     leftover 0x1000 in hex. */
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_query (&wide, FALSE),
              "Exposure Time {10094849} (Integer64): range:[-5000000000,5000000000] "
              "step:18446744073709551615 default:-1 elem_size:8 elems:1 "
              "flags:(read only,0x1000) ");

  /* An array: dimensions close the line, without a space. */
  struct v4l2_query_ext_ctrl grid = make_array (V4L2_CTRL_TYPE_U16, "Grid", 2, 32);
  /* A 4 by 8 grid of 32 elements. The dims part closes the line with no trailing space, unlike
     every other field. */
  grid.nr_of_dims = 2;
  grid.dims[0] = 4;
  grid.dims[1] = 8;
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_query (&grid, FALSE),
              "Grid {10094851} (U16): range:[0,255] step:1 default:0 elem_size:2 elems:32 "
              "flags:(has payload) nr_of_dims:2, dims:(4:8)");
  /* More dimensions than V4L2 has are not read past the record's four. */
  grid.nr_of_dims = 7;
  /* With nr_of_dims 7, only dims[0..3] are printed, as 4:8:1:2, while the count itself still shows
     7. */
  grid.dims[2] = 1;
  grid.dims[3] = 2;
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_query (&grid, FALSE),
              "Grid {10094851} (U16): range:[0,255] step:1 default:0 elem_size:2 elems:32 "
              "flags:(has payload) nr_of_dims:7, dims:(4:8:1:2)");

  /* A name of all 32 bytes, without a terminating NUL. */
  struct v4l2_query_ext_ctrl full = gain;
  /* All 32 name bytes are 'n' with no NUL. The text must show exactly 32 of them, so the formatter
     bounds the name by the field size. */
  memset (full.name, 'n', sizeof full.name);
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_query (&full, FALSE),
              "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn {100} (Integer): "
              "range:[0,255] step:1 default:16 elem_size:4 elems:1 ");

  /* A type without a name shows its number and is reported. */
  struct v4l2_query_ext_ctrl area = make_query (7, 0x106, "Area", 0, 0, 0, 0, 0);
  /* Type 0x106 has no name. The line shows "Unknown type 262", and the single record comes from
     the type-name call, so formatting a query goes through that call. */
  zt_debug_begin ();
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_query (&area, TRUE),
              "                          Area {7} (Unknown type 262)   : "
              "range:[0,0] step:0 default:0 elem_size:4 elems:1 ");
  ZT_RECORDS_ARE ("ERROR zelk_v4l2_serdes_v4l2_type_to_string: Unhandled v4l2 type '262'\n");
}

/* Flag bits print as names in bit order, joined by commas. Any bits without a name are gathered
   into one trailing hex number, and no flags means no "flags:" field at all. */
static void
test_query_flags (void)
{
  static const struct {
    guint32 flags;
    const char *text; /* what follows "elems:1 " */
  } cases[] = {
    { 0, "" },
    { 0x44, "flags:(read only,write only) " },
    { 0x1000, "flags:(0x1000) " },
    { 0x1004, "flags:(read only,0x1000) " },
    { 0x7FF, "flags:(disabled,grabbed,read only,update,inactive,slider,write only,volatile,"
             "has payload,on write,modify layout) " },
    { 0x80000201, "flags:(disabled,on write,0x80000000) " },
  };
  /* Example: 0x80000201 gives "disabled" for 0x1 and "on write" for 0x200, and the unnamed
     remainder 0x80000000 is shown in hex. */
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    struct v4l2_query_ext_ctrl q = make_query (1, V4L2_CTRL_TYPE_BOOLEAN, "B", 0, 1, 1, 0, cases[i].flags);
    gchar *expected = g_strconcat ("B {1} (Boolean): range:[0,1] step:1 default:0 "
                                   "elem_size:4 elems:1 ",
                                   cases[i].text, NULL);
    ZT_TEXT_IS (zelk_v4l2_serdes_serialize_query (&q, FALSE), expected);
    g_free (expected);
  }
}

/* Formats a menu entry as "index : text". TRUE reads the name and FALSE reads the 64-bit value. */
static void
test_menu_items (void)
{
  struct v4l2_querymenu item;
  memset (&item, 0, sizeof item);
  item.id = 0x00980900;
  item.index = 3;
  g_strlcpy ((char *) item.name, "Auto", sizeof item.name);
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_query_menu (&item, TRUE), "3 : Auto");

  /* A full 32-byte name without a NUL must print all 32 bytes and nothing past them. */
  memset (item.name, 'm', sizeof item.name);
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_query_menu (&item, TRUE), "3 : mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm");

  /* In v4l2_querymenu, value shares a union with name, so this overwrites the name bytes. The
     FALSE flag is then the only correct way to read the entry. */
  item.value = 5000000000LL;
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_query_menu (&item, FALSE), "3 : 5000000000");
  item.value = -7;
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_query_menu (&item, FALSE), "3 : -7");
}

/* Formats a control's current value by type. Simple types read value or value64 from the entry.
   Payload types read ptr, using elem_size and elems from the description. */
static void
test_value_texts (void)
{
  static const gint32 ints[] = { 1, -2, 3 };
  static const gint64 longs[] = { 5000000000LL, -1 };
  static const guint8 bytes[] = { 1, 2 };
  static const guint16 shorts[] = { 65535, 0, 7 };
  static const guint32 words[] = { 4000000000u };
  static char text[] = "camera text";
  static char unterminated[4] = { 'a', 'b', 'c', 'd' };
  static const guint32 mask = 0xFF;
  static const struct {
    guint32 type;
    gboolean payload;
    guint32 elem_size;
    guint32 elems;
    /* Used only for entries without a payload: Integer64 stores it in value64, and every other
       type stores it truncated into value. */
    gint64 value; /* the entry's own value */
    const void *ptr;
    const char *text;
  } cases[] = {
    { V4L2_CTRL_TYPE_INTEGER, FALSE, 4, 1, -42, NULL, "-42" },
    { V4L2_CTRL_TYPE_BOOLEAN, FALSE, 4, 1, 1, NULL, "1" },
    { V4L2_CTRL_TYPE_MENU, FALSE, 4, 1, 2, NULL, "2" },
    { V4L2_CTRL_TYPE_INTEGER_MENU, FALSE, 4, 1, 3, NULL, "3" },
    { V4L2_CTRL_TYPE_INTEGER64, FALSE, 8, 1, -5000000000LL, NULL, "-5000000000" },
    { V4L2_CTRL_TYPE_BITMASK, FALSE, 4, 1, 0xFFFFFFFF, NULL, "0xffffffff" },
    { V4L2_CTRL_TYPE_BUTTON, FALSE, 4, 1, 1, NULL, "" },
    { V4L2_CTRL_TYPE_CTRL_CLASS, FALSE, 4, 1, 1, NULL, "" },
    { V4L2_CTRL_TYPE_STRING, FALSE, 4, 1, 1, NULL, "" },
    { V4L2_CTRL_TYPE_INTEGER, TRUE, 4, 3, 0, ints, "1,-2,3" },
    { V4L2_CTRL_TYPE_MENU, TRUE, 4, 1, 0, ints, "1" },
    { V4L2_CTRL_TYPE_INTEGER64, TRUE, 8, 2, 0, longs, "5000000000,-1" },
    { V4L2_CTRL_TYPE_BITMASK, TRUE, 4, 1, 0, &mask, "" },
    { V4L2_CTRL_TYPE_STRING, TRUE, 33, 1, 0, text, "camera text" },
    /* At most elem_size - 1 bytes, terminated or not. */
    { V4L2_CTRL_TYPE_STRING, TRUE, 4, 1, 0, unterminated, "abc" },
    { V4L2_CTRL_TYPE_U8, TRUE, 1, 2, 0, bytes, "1 2 " },
    { V4L2_CTRL_TYPE_U16, TRUE, 2, 3, 0, shorts, "65535 0 7 " },
    { V4L2_CTRL_TYPE_U32, TRUE, 4, 1, 0, words, "4000000000 " },
    { 0x106, TRUE, 8, 1, 0, longs, "" },
    /* A record without its payload reads as nothing. */
    { V4L2_CTRL_TYPE_INTEGER, TRUE, 4, 3, 0, NULL, "" },
    { V4L2_CTRL_TYPE_INTEGER64, TRUE, 8, 2, 0, NULL, "" },
    { V4L2_CTRL_TYPE_STRING, TRUE, 33, 1, 0, NULL, "" },
    { V4L2_CTRL_TYPE_U8, TRUE, 1, 2, 0, NULL, "" },
    { V4L2_CTRL_TYPE_U16, TRUE, 2, 3, 0, NULL, "" },
    { V4L2_CTRL_TYPE_U32, TRUE, 4, 1, 0, NULL, "" },
  };
  /* Each case builds a description with HAS_PAYLOAD set only when the case has a payload, then
     sets elem_size and elems from the case. */
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    struct v4l2_query_ext_ctrl q =
        make_query (9, cases[i].type, "C", 0, 0, 0, 0, cases[i].payload ? V4L2_CTRL_FLAG_HAS_PAYLOAD : 0);
    q.elem_size = cases[i].elem_size;
    q.elems = cases[i].elems;
    struct v4l2_ext_control c;
    memset (&c, 0, sizeof c);
    c.id = 9;
    /* c.size is elem_size times elems. Example: the U16 row holds 3 elements of 2 bytes, so size
       is 6. */
    if (cases[i].payload) {
      c.size = cases[i].elem_size * cases[i].elems;
      c.ptr = (void *) cases[i].ptr;
    } else if (cases[i].type == V4L2_CTRL_TYPE_INTEGER64) {
      c.value64 = cases[i].value;
    } else {
      /* Button, control class and non-payload string rows still store 1 here, and their expected
         text is empty regardless of it. */
      c.value = (gint32) cases[i].value;
    }
    /* Expected separators differ by type. Integer and Integer64 arrays use commas with no trailer.
       U8, U16 and U32 use spaces with a trailing space. A string shows at most elem_size - 1
       bytes, so "abcd" in 4 bytes gives "abc". */
    gchar *got = zelk_v4l2_serdes_serialize_ext_ctrl (&q, &c);
    /* g_strcmp0 also accepts a NULL result, which the failure message shows as "(null)". */
    if (g_strcmp0 (got, cases[i].text) != 0)
      zt_fail (__FILE__, __LINE__, "case %zu (type 0x%x): '%s' != '%s'", i, cases[i].type,
               got ? got : "(null)", cases[i].text);
    g_free (got);
  }
}

/* Builds a control-change event. Only changes, the control type and the sequence vary. The id
   9963776 is 0x00980900 in decimal, and the time stamp is 12 s plus 5 ns. */
static struct v4l2_event
make_event (guint32 type, guint32 changes, guint32 sequence)
{
  struct v4l2_event e;
  memset (&e, 0, sizeof e);
  e.type = V4L2_EVENT_CTRL;
  e.id = 9963776;
  e.sequence = sequence;
  e.timestamp.tv_sec = 12;
  e.timestamp.tv_nsec = 5;
  e.u.ctrl.changes = changes;
  e.u.ctrl.type = type;
  e.u.ctrl.flags = 0x10;
  e.u.ctrl.minimum = -3;
  e.u.ctrl.maximum = 255;
  e.u.ctrl.step = 2;
  e.u.ctrl.default_value = 16;
  /* value shares a union with value64 in the control event, so a later write to value64 replaces
     it. */
  e.u.ctrl.value = 42;
  return e;
}

/* Formats a control event as one line. The head is "ch_(", the left-padded sequence, the change
   letters and ")". Then come the hex flags, the id, and "seconds.nanoseconds" with nine fraction
   digits. The line ends with min, max, step, default and value in left-aligned columns. */
static void
test_event_lines (void)
{
  /* The head: sequence, change letters, flags, id and time stamp. */
  struct v4l2_event e = make_event (V4L2_CTRL_TYPE_INTEGER, 0x3, 7);
  /* Changes 0x3 give the letters V and F. A third bit, 0x4, adds R, always in the order V, F, R. */
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_event (&e),
              "ch_(7     VF)0x10       9963776            12.000000005 "
              "-3         255        2          16         42");

  static const struct {
    guint32 changes;
    const char *head;
  } heads[] = {
    { 0, "ch_(123456 )" },
    { 0x4, "ch_(123456 R)" },
    { 0x7, "ch_(123456 VFR)" },
    { 0xF8, "ch_(123456 )" },
  };
  /* Change bits above 0x4 are ignored: 0xF8 gives no letters at all. The flags must follow the
     closing parenthesis directly. */
  for (gsize i = 0; i < G_N_ELEMENTS (heads); i++) {
    e = make_event (V4L2_CTRL_TYPE_INTEGER, heads[i].changes, 123456);
    gchar *line = zelk_v4l2_serdes_serialize_event (&e);
    ZT_CHECK (g_str_has_prefix (line, heads[i].head));
    ZT_CHECK (g_str_has_prefix (line + strlen (heads[i].head), "0x10 "));
    g_free (line);
  }

  /* The values, by the control's type. */
  static const struct {
    /* Expected columns per type. Button shows no default. Bitmask shows no step. Integer64 shows
       only its 64-bit value and ends with a newline. Types that carry no number, and type 0, print
       n/a everywhere, also ending with a newline. */
    guint32 type;
    const char *values;
  } rows[] = {
    { V4L2_CTRL_TYPE_BOOLEAN, "-3         255        2          16         42" },
    { V4L2_CTRL_TYPE_MENU, "-3         255        2          16         42" },
    { V4L2_CTRL_TYPE_INTEGER_MENU, "-3         255        2          16         42" },
    { V4L2_CTRL_TYPE_BUTTON, "-3         255        2          n/a        42" },
    { V4L2_CTRL_TYPE_INTEGER64, "n/a        n/a        n/a        n/a        5000000000\n" },
    { V4L2_CTRL_TYPE_BITMASK, "-3         255        n/a        16         42" },
    { 0, "n/a        n/a        n/a        n/a        n/a\n" },
    { V4L2_CTRL_TYPE_CTRL_CLASS, "n/a        n/a        n/a        n/a        n/a\n" },
    { V4L2_CTRL_TYPE_STRING, "n/a        n/a        n/a        n/a        n/a\n" },
    { V4L2_CTRL_TYPE_U8, "n/a        n/a        n/a        n/a        n/a\n" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
    e = make_event (rows[i].type, 0x1, 0);
    /* Only Integer64 reads value64. This write replaces the 42 of the shared union. */
    if (rows[i].type == V4L2_CTRL_TYPE_INTEGER64)
      e.u.ctrl.value64 = 5000000000LL;
    gchar *expected =
        g_strconcat ("ch_(0     V)0x10       9963776            12.000000005 ", rows[i].values, NULL);
    ZT_TEXT_IS (zelk_v4l2_serdes_serialize_event (&e), expected);
    g_free (expected);
  }

  /* The event's own type is not looked at; wide fields keep their width. */
  e = make_event (V4L2_CTRL_TYPE_INTEGER, 0x1, 0);
  /* The event is formatted as a control change even though its type says otherwise. Flags
     0xffffffff fill their column and leave a single space, and an 11-digit second count pushes the
     time stamp wider. */
  e.type = V4L2_EVENT_SOURCE_CHANGE;
  e.u.ctrl.flags = 0xFFFFFFFF;
  e.timestamp.tv_sec = 12345678901LL;
  e.timestamp.tv_nsec = 999999999;
  ZT_TEXT_IS (zelk_v4l2_serdes_serialize_event (&e),
              "ch_(0     V)0xffffffff 9963776    12345678901.999999999 "
              "-3         255        2          16         42");
}

/* One parse of a simple control: what it returns and what the entry then holds. */
static void
test_parse_values (void)
{
  /* Every entry starts with this 64-bit pattern. A refused parse must leave all of it, and a
     32-bit type must change only the low word, leaving 0x77777777 above. */
  static const gint64 kUntouched = 0x7777777700000063LL; /* value 99, high word as a witness */
  static const struct {
    guint32 type;
    gint64 min, max;
    const char *text;
    gboolean ok;
    /* Integer, Boolean and the menus clamp into [min, max] with the 32-bit value: "500" becomes
       0xFF, "-20" with min -10 becomes 0xFFFFFFF6 (-10), and "7" for a Boolean becomes 1. Leading
       digits are enough ("12abc" gives 12), but text that does not start with a number is refused,
       including one with a leading space. A number outside 32 bits is refused too. Integer64
       clamps all 64 bits, and a text beyond the gint64 range is refused. */
    gint64 stored; /* the whole 64-bit union afterwards */
  } cases[] = {
    { V4L2_CTRL_TYPE_INTEGER, 0, 255, "500", TRUE, 0x77777777000000FFLL },
    { V4L2_CTRL_TYPE_INTEGER, 0, 255, "-5", TRUE, 0x7777777700000000LL },
    { V4L2_CTRL_TYPE_INTEGER, 0, 255, "17", TRUE, 0x7777777700000011LL },
    { V4L2_CTRL_TYPE_INTEGER, 0, 255, "12abc", TRUE, 0x777777770000000CLL },
    { V4L2_CTRL_TYPE_INTEGER, 0, 255, "abc", FALSE, kUntouched },
    { V4L2_CTRL_TYPE_INTEGER, 0, 255, "", FALSE, kUntouched },
    { V4L2_CTRL_TYPE_INTEGER, 0, 255, " 12", FALSE, kUntouched },
    { V4L2_CTRL_TYPE_INTEGER, 0, 255, "5000000000", FALSE, kUntouched },
    { V4L2_CTRL_TYPE_INTEGER, -10, 10, "-20", TRUE, 0x77777777FFFFFFF6LL },
    { V4L2_CTRL_TYPE_BOOLEAN, 0, 1, "7", TRUE, 0x7777777700000001LL },
    { V4L2_CTRL_TYPE_MENU, 0, 3, "2", TRUE, 0x7777777700000002LL },
    { V4L2_CTRL_TYPE_INTEGER_MENU, 1, 3, "0", TRUE, 0x7777777700000001LL },
    { V4L2_CTRL_TYPE_INTEGER64, 0, 10000000000LL, "5000000000", TRUE, 5000000000LL },
    { V4L2_CTRL_TYPE_INTEGER64, 0, 10000000000LL, "20000000000", TRUE, 10000000000LL },
    { V4L2_CTRL_TYPE_INTEGER64, -1, 10, "-9223372036854775808", TRUE, -1 },
    { V4L2_CTRL_TYPE_INTEGER64, 0, 10, "99999999999999999999", FALSE, kUntouched },
    { V4L2_CTRL_TYPE_INTEGER64, 0, 10, "abc", FALSE, kUntouched },
    /* Bitmasks are hexadecimal; a bound of 0 or less applies none. */
    { V4L2_CTRL_TYPE_BITMASK, 0, 0xFF, "1FF", TRUE, 0x77777777000000FFLL },
    { V4L2_CTRL_TYPE_BITMASK, 0, 0xFF, "0x10", TRUE, 0x7777777700000010LL },
    { V4L2_CTRL_TYPE_BITMASK, 0x4, 0xFF, "1", TRUE, 0x7777777700000004LL },
    { V4L2_CTRL_TYPE_BITMASK, 0x4, 0xFF, "ff", TRUE, 0x77777777000000FFLL },
    { V4L2_CTRL_TYPE_BITMASK, 0, 0, "ffffffff", TRUE, 0x77777777FFFFFFFFLL },
    { V4L2_CTRL_TYPE_BITMASK, -1, 0, "0X12", TRUE, 0x7777777700000012LL },
    { V4L2_CTRL_TYPE_BITMASK, 0, 0xFFFFFFFFLL, "100000000", TRUE, 0x77777777FFFFFFFFLL },
    { V4L2_CTRL_TYPE_BITMASK, 0, 0xFF, "-1", FALSE, kUntouched },
    { V4L2_CTRL_TYPE_BITMASK, 0, 0xFF, "xyz", FALSE, kUntouched },
  };
  /* One capture spans the whole loop, and it must end empty: refusals of unparsable text leave no
     record. */
  zt_debug_begin ();
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    struct v4l2_query_ext_ctrl q = make_query (9, cases[i].type, "C", cases[i].min, cases[i].max, 1, 0, 0);
    struct v4l2_ext_control c = { .id = 9, .value64 = kUntouched };
    gboolean ok = zelk_v4l2_serdes_deserialize_ext_ctrl (cases[i].text, &q, &c);
    /* Bitmask text is read as hex, with or without 0x or 0X. Bounds clamp only when they are above
       0: "1" with min 4 becomes 4, and with max 0 "ffffffff" stays as written. A negative text is
       refused. */
    if (ok != cases[i].ok || c.value64 != cases[i].stored)
      zt_fail (__FILE__, __LINE__, "case %zu ('%s'): %d, 0x%" G_GINT64_MODIFIER "x", i, cases[i].text, ok,
               (gint64) c.value64);
    ZT_EQ_UINT (c.id, 9);
    ZT_EQ_UINT (c.size, 0);
  }
  /* Unparsable text is not reported by this module. */
  ZT_RECORDS_ARE ("");
}

/* Types the parser cannot fill are refused, each with one record naming the control and its type
   number. These are Button, Control Class, String without payload, U8 even with payload, and
   Integer64 with payload. The record text is checked exactly as printed. */
static void
test_parse_refusals (void)
{
  static const struct {
    guint32 type;
    guint32 flags;
    const char *name;
    const char *record;
  } cases[] = {
    { V4L2_CTRL_TYPE_BUTTON, 0, "Trigger",
      "ERROR zelk_v4l2_serdes_deserialize_ext_ctrl: Cannot deserialize control 'Trigger' of type "
      "type '4'\n" },
    { V4L2_CTRL_TYPE_CTRL_CLASS, 0, "User Controls",
      "ERROR zelk_v4l2_serdes_deserialize_ext_ctrl: Cannot deserialize control 'User Controls' "
      "of type type '6'\n" },
    { V4L2_CTRL_TYPE_STRING, 0, "No Payload",
      "ERROR zelk_v4l2_serdes_deserialize_ext_ctrl: Cannot deserialize control 'No Payload' of "
      "type type '7'\n" },
    { V4L2_CTRL_TYPE_U8, V4L2_CTRL_FLAG_HAS_PAYLOAD, "Bytes",
      "ERROR zelk_v4l2_serdes_deserialize_ext_ctrl: Cannot deserialize control 'Bytes' of type "
      "type '256'\n" },
    { V4L2_CTRL_TYPE_INTEGER64, V4L2_CTRL_FLAG_HAS_PAYLOAD, "Longs",
      "ERROR zelk_v4l2_serdes_deserialize_ext_ctrl: Cannot deserialize control 'Longs' of type "
      "type '5'\n" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    struct v4l2_query_ext_ctrl q = make_query (9, cases[i].type, cases[i].name, 0, 9, 1, 0, cases[i].flags);
    /* A zeroed payload with its size and pointer. After the refusal, the entry's size, pointer and
       bytes must all be unchanged. */
    guint8 payload[8] = { 0 };
    struct v4l2_ext_control c = { .id = 9, .size = sizeof payload, .ptr = payload };
    zt_debug_begin ();
    ZT_CHECK (!zelk_v4l2_serdes_deserialize_ext_ctrl ("1", &q, &c));
    ZT_RECORDS_ARE (cases[i].record);
    ZT_EQ_UINT (c.size, sizeof payload);
    ZT_EQ_PTR (c.ptr, payload);
    static const guint8 zeros[8] = { 0 };
    ZT_EQ_MEM (payload, zeros, sizeof zeros);
  }
}

/* Integer arrays take "[]:a,b,c" to set elements in order, "[i]:v" to set one slot, or "[:]:v" to
   set every slot. Extra values past elems are ignored, but too few values are refused. */
static void
test_parse_arrays (void)
{
  static const struct {
    const char *text;
    gboolean ok;
    gint32 after[3]; /* from 10, 20, 30 */
  } cases[] = {
    { "[]:1,2,3", TRUE, { 1, 2, 3 } },
    { "[]:1,2,3,4", TRUE, { 1, 2, 3 } },
    { "[1]:-9", TRUE, { 10, -9, 30 } },
    { "[:]:-4", TRUE, { -4, -4, -4 } },
    /* Elements are not clamped to the range. */
    { "[0]:1000", TRUE, { 1000, 20, 30 } },
    /* A failure leaves every slot as it was. */
    { "[]:1,2", FALSE, { 10, 20, 30 } },
    { "[]:1,x,3", FALSE, { 10, 20, 30 } },
    { "[3]:5", FALSE, { 10, 20, 30 } },
    { "[ 1]:5", FALSE, { 10, 20, 30 } },
    { "7", FALSE, { 10, 20, 30 } },
  };
  struct v4l2_query_ext_ctrl q = make_array (V4L2_CTRL_TYPE_INTEGER, "Taps", 4, 3);
  /* The range -5..5 is set so that "[0]:1000" storing 1000 shows elements are not clamped. */
  q.minimum = -5;
  q.maximum = 5;
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    /* Slots are reset for each case. A refused text, such as a bad value, index 3 of 3 slots, a
       space in the index or no bracket prefix at all, must leave 10, 20, 30. */
    gint32 slots[3] = { 10, 20, 30 };
    struct v4l2_ext_control c = { .id = q.id, .size = sizeof slots, .ptr = slots };
    gboolean ok = zelk_v4l2_serdes_deserialize_ext_ctrl (cases[i].text, &q, &c);
    if (ok != cases[i].ok || memcmp (slots, cases[i].after, sizeof slots) != 0)
      zt_fail (__FILE__, __LINE__, "'%s': %d, {%d, %d, %d}", cases[i].text, ok, slots[0], slots[1], slots[2]);
    ZT_EQ_PTR (c.ptr, slots);
  }

  /* A text longer than the string's buffer is cut to fit. */
  char buffer[6];
  /* The buffer is pre-filled with 'x' so the check sees exactly which bytes the parser wrote. */
  memset (buffer, 'x', sizeof buffer);
  struct v4l2_query_ext_ctrl s = make_array (V4L2_CTRL_TYPE_STRING, "Label", 6, 1);
  struct v4l2_ext_control c = { .id = s.id, .size = sizeof buffer, .string = buffer };
  /* A 6-byte string element keeps the first 5 characters plus a NUL. The last two calls show that
     a short or empty text is NUL-terminated in place. */
  ZT_CHECK (zelk_v4l2_serdes_deserialize_ext_ctrl ("over-long string", &s, &c));
  ZT_EQ_MEM (buffer, "over-", 6);
  ZT_CHECK (zelk_v4l2_serdes_deserialize_ext_ctrl ("ok", &s, &c));
  ZT_EQ_STR (buffer, "ok");
  ZT_CHECK (zelk_v4l2_serdes_deserialize_ext_ctrl ("", &s, &c));
  ZT_EQ_STR (buffer, "");
}

/* A driver may have rewritten the entry's size upward: the parser writes no further than the
 * buffer the library allocates for the control (the bytes after it are the canary). */
static void
test_parse_stays_inside_the_buffer (void)
{
  /* The entry claims 256 bytes, but the parser may write only elem_size times elems of them.
     Example: Integer with 4 bytes by 3 elements gives room 12. */
  static const struct {
    guint32 type;
    guint32 elem_size, elems;
    const char *text;
    gsize room;
    const char *stored; /* the string stored, NULL for an array */
  } cases[] = {
    { V4L2_CTRL_TYPE_STRING, 6, 1, "over-long string", 6, "over-" },
    { V4L2_CTRL_TYPE_STRING, 17, 1, "forty characters of text for sixteen...", 17, "forty characters of" },
    { V4L2_CTRL_TYPE_INTEGER, 4, 3, "[]:1,2,3", 12, NULL },
    { V4L2_CTRL_TYPE_INTEGER, 2, 3, "[]:1,2,3", 6, NULL },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    guint8 buffer[256];
    /* 0xEE fills the whole buffer. Bytes past the written part stay 0xEE. */
    memset (buffer, 0xEE, sizeof buffer);
    struct v4l2_query_ext_ctrl q = make_array (cases[i].type, "Payload", cases[i].elem_size, cases[i].elems);
    struct v4l2_ext_control c = { .id = q.id, .size = sizeof buffer, .ptr = buffer };
    ZT_CHECK (zelk_v4l2_serdes_deserialize_ext_ctrl (cases[i].text, &q, &c));
    /* Scans back from the end past the fill, leaving touched just after the last byte that differs
       from 0xEE. */
    gsize touched = sizeof buffer;
    while (touched > 0 && buffer[touched - 1] == 0xEE)
      touched--;
    if (touched > cases[i].room)
      zt_fail (__FILE__, __LINE__, "'%s' into %" G_GSIZE_FORMAT " bytes: %" G_GSIZE_FORMAT " written",
               cases[i].text, cases[i].room, touched);
    /* A string case compares room - 1 characters: with 17 bytes that is "forty characters", 16 of
       them. An array case checks only that the first gint32 holds 1. */
    if (cases[i].stored)
      ZT_EQ_MEM (buffer, cases[i].stored, cases[i].room - 1);
    else
      ZT_EQ_INT (((gint32 *) buffer)[0], 1);
  }
}

/* Nothing to store into is refused, never taken as success. */
static void
test_parse_missing_payload (void)
{
  /* Both descriptions say a payload exists, but the entries below give either no pointer or zero
     bytes. */
  struct v4l2_query_ext_ctrl ints = make_array (V4L2_CTRL_TYPE_INTEGER, "Taps", 4, 3);
  struct v4l2_query_ext_ctrl text = make_array (V4L2_CTRL_TYPE_STRING, "Label", 6, 1);
  char buffer[6] = "keep";

  zt_debug_begin ();
  /* ptr is NULL though size claims 12 bytes. The parse must be refused with a "no payload" record
     and leave the pointer NULL. */
  struct v4l2_ext_control none = { .id = ints.id, .size = 12, .ptr = NULL };
  ZT_CHECK (!zelk_v4l2_serdes_deserialize_ext_ctrl ("[:]:1", &ints, &none));
  none.size = 6;
  ZT_CHECK (!zelk_v4l2_serdes_deserialize_ext_ctrl ("abc", &text, &none));
  /* A buffer of no bytes holds nothing either. */
  struct v4l2_ext_control empty = { .id = text.id, .size = 0, .string = buffer };
  ZT_CHECK (!zelk_v4l2_serdes_deserialize_ext_ctrl ("abc", &text, &empty));
  ZT_EQ_STR (buffer, "keep");
  ZT_RECORDS_ARE ("ERROR zelk_v4l2_serdes_deserialize_ext_ctrl: Cannot deserialize control "
                  "'Taps': no payload\n"
                  "ERROR zelk_v4l2_serdes_deserialize_ext_ctrl: Cannot deserialize control "
                  "'Label': no payload\n"
                  "ERROR zelk_v4l2_serdes_deserialize_ext_ctrl: Cannot deserialize control "
                  "'Label': no payload\n");
  ZT_CHECK (none.ptr == NULL);
}

/* Records the library builds and the driver fills: read, shown, parsed, written, read back. */
static const char *const kControls =
    "{\"devices\": [{\"path\": \"" NODE "\", \"controls\": ["
    "{\"id\": \"0x00980900\", \"type\": 1, \"name\": \"Gain\", \"min\": 0, \"max\": 255,"
    " \"default\": 16, \"value\": 42},"
    "{\"id\": \"0x009A0902\", \"type\": 7, \"name\": \"Label\", \"flags\": 256, \"elem_size\": 9,"
    " \"elems\": 1, \"max\": 8, \"payload\": \"camera\"},"
    "{\"id\": \"0x009A0903\", \"type\": 1, \"name\": \"Taps\", \"flags\": 256,"
    " \"elem_size\": 4, \"elems\": 3, \"dims\": [3], \"min\": -5, \"max\": 5,"
    " \"payload_hex\": \"01000000feffffff03000000\"}"
    "]}]}";

/* Runs each control through read, format, parse, write and read back. The description from the
   lookup is reused for both reads. Each get allocates a new controls record, which is released
   with zelk_v4l2_free_ext_controls before the next get. */
static void
test_device_round_trip (void)
{
  /* "300" is clamped to Gain's max of 255. The label is cut to max 8 characters, giving "a
     longer". "[1]:4" changes only the middle tap. */
  static const struct {
    guint32 id;
    const char *read;
    const char *write;
    const char *back;
  } cases[] = {
    { 0x00980900, "42", "300", "255" },
    { 0x009A0902, "camera", "a longer label", "a longer" },
    { 0x009A0903, "1,-2,3", "[1]:4", "1,4,3" },
  };
  /* Clears the fake device state, loads kControls and opens the node in that order, before any
     control lookup. */
  fx_reset ();
  fx_load (kControls);
  ZelkV4l2Dev *dev = fx_open (NODE);
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    const struct v4l2_query_ext_ctrl *q = NULL;
    ZT_CHECK (zelk_v4l2_lookup_qctrl_by_id (dev, cases[i].id, &q));
    struct v4l2_ext_controls *ctrls = NULL;
    ZT_CHECK (zelk_v4l2_get_ext_control (dev, cases[i].id, &ctrls));
    ZT_TEXT_IS (zelk_v4l2_serdes_serialize_ext_ctrl (q, &ctrls->controls[0]), cases[i].read);
    /* Parses into the same entry that was just read, so its payload pointer and size come from the
       library's get. */
    ZT_CHECK (zelk_v4l2_serdes_deserialize_ext_ctrl (cases[i].write, q, &ctrls->controls[0]));
    ZT_CHECK (zelk_v4l2_set_ext_controls (dev, ctrls));
    zelk_v4l2_free_ext_controls (dev, ctrls);

    ctrls = NULL;
    ZT_CHECK (zelk_v4l2_get_ext_control (dev, cases[i].id, &ctrls));
    ZT_TEXT_IS (zelk_v4l2_serdes_serialize_ext_ctrl (q, &ctrls->controls[0]), cases[i].back);
    zelk_v4l2_free_ext_controls (dev, ctrls);
  }
  zelk_v4l2_device_unref (dev);
}

/* Each NULL argument must log one GLib CRITICAL naming the checked argument. The call must then
   return FALSE or NULL without doing anything else. */
static void
test_preconditions (void)
{
  struct v4l2_query_ext_ctrl q = make_query (1, V4L2_CTRL_TYPE_INTEGER, "C", 0, 9, 1, 0, 0);
  struct v4l2_ext_control c = { .id = 1 };
  guint32 code = 0;

  ZT_CHECK (!zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat (NULL, &code));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat: assertion 'str' failed\n");
  ZT_CHECK (!zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat ("YUYV", NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat: assertion "
                  "'pixelformat' failed\n");
  ZT_CHECK (zelk_v4l2_serdes_v4l2_format_to_string (NULL) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_serdes_v4l2_format_to_string: assertion 'fmt' failed\n");
  ZT_CHECK (zelk_v4l2_serdes_serialize_query (NULL, TRUE) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_serdes_serialize_query: assertion 'qctrl' failed\n");
  ZT_CHECK (zelk_v4l2_serdes_serialize_query_menu (NULL, TRUE) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_serdes_serialize_query_menu: assertion 'qmenu' failed\n");
  ZT_CHECK (zelk_v4l2_serdes_serialize_ext_ctrl (NULL, &c) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_serdes_serialize_ext_ctrl: assertion 'qctrl' failed\n");
  ZT_CHECK (zelk_v4l2_serdes_serialize_ext_ctrl (&q, NULL) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_serdes_serialize_ext_ctrl: assertion 'ctrl' failed\n");
  ZT_CHECK (zelk_v4l2_serdes_serialize_event (NULL) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_serdes_serialize_event: assertion 'event' failed\n");
  ZT_CHECK (!zelk_v4l2_serdes_deserialize_ext_ctrl (NULL, &q, &c));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_serdes_deserialize_ext_ctrl: assertion 'str' failed\n");
  ZT_CHECK (!zelk_v4l2_serdes_deserialize_ext_ctrl ("1", NULL, &c));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_serdes_deserialize_ext_ctrl: assertion 'qctrl' failed\n");
  ZT_CHECK (!zelk_v4l2_serdes_deserialize_ext_ctrl ("1", &q, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_serdes_deserialize_ext_ctrl: assertion 'ctrl' failed\n");
}

/* Test table of suite, case and function. The all-NULL row closes it. */
const ZtCase zt_cases[] = {
  { "V4l2Serdes", "Fourcc", test_fourcc },
  { "V4l2Serdes", "TypeNames", test_type_names },
  { "V4l2Serdes", "QueryLines", test_query_lines },
  { "V4l2Serdes", "QueryFlags", test_query_flags },
  { "V4l2Serdes", "MenuItems", test_menu_items },
  { "V4l2Serdes", "ValueTexts", test_value_texts },
  { "V4l2Serdes", "EventLines", test_event_lines },
  { "V4l2Serdes", "ParseValues", test_parse_values },
  { "V4l2Serdes", "ParseRefusals", test_parse_refusals },
  { "V4l2Serdes", "ParseArrays", test_parse_arrays },
  { "V4l2Serdes", "ParseMissingPayload", test_parse_missing_payload },
  { "V4l2Serdes", "ParseStaysInsideTheBuffer", test_parse_stays_inside_the_buffer },
  { "V4l2Serdes", "DeviceRoundTrip", test_device_round_trip },
  { "V4l2Serdes", "Preconditions", test_preconditions },
  { NULL, NULL, NULL },
};
