/* Controls as GValues on a fake node: types, reads, writes, read-backs and the legacy requests. */
#include <stdlib.h>
#include <string.h>

#include <zelk/zelk-core.h>
#include <zelk/zelk-v4l2.h>

#include <fake_kernel.h>

#include "fixture.h"
#include "ztest.h"

/* The same path is written into the description's "path" and passed to fx_load_and_open, so the
   opened node is the one that holds the controls below. */
#define NODE "/dev/video0"

/* Each ID equals one "id" string in kControls; 0x00980999 used in later tests appears nowhere
   there, so it is an unknown control. */
#define ID_BOOLEAN 0x00980900
#define ID_INTEGER 0x00980901
#define ID_BUTTON 0x00980902
#define ID_DISABLED 0x00980903
#define ID_WRITE_ONLY 0x00980904
#define ID_INTEGER64 0x009A0901
#define ID_STRING 0x009A0902
#define ID_ARRAY 0x009A0903
#define ID_U8 0x009A0904
#define ID_STEPLESS 0x009A0905
#define ID_REPORTED 0x009A0906

/* Per the V4L2 control flags, 1 marks a disabled control, 64 a write-only one and 256 one whose
   value travels as a payload buffer. The string controls size elem_size as max plus one for the
   terminator (17 for 16, 9 for 8). The array holds 32 four-byte elements shaped 4 x 8, so 128
   bytes; its payload fills only the leading elements. "report_size" makes the fake report 64 as
   the entry's size on reads. */
static const char *const kControls =
    "{\"devices\": [{\"path\": \"" NODE "\", \"controls\": ["
    "{\"id\": \"0x00980900\", \"type\": 2, \"name\": \"Boolean\", \"max\": 1, \"value\": 1},"
    "{\"id\": \"0x00980901\", \"type\": 1, \"name\": \"Integer\", \"min\": -100, \"max\": 100, \"value\": "
    "42},"
    "{\"id\": \"0x00980902\", \"type\": 4, \"name\": \"Button\"},"
    "{\"id\": \"0x00980903\", \"type\": 1, \"name\": \"Disabled\", \"flags\": 1, \"max\": 9},"
    "{\"id\": \"0x00980904\", \"type\": 1, \"name\": \"Write Only\", \"flags\": 64, \"max\": 9},"
    "{\"id\": \"0x009A0901\", \"type\": 5, \"name\": \"Integer64\", \"max\": \"0x200000000\","
    " \"value\": 5000000000},"
    "{\"id\": \"0x009A0902\", \"type\": 7, \"name\": \"String\", \"flags\": 256, \"elem_size\": 17,"
    " \"max\": 16, \"step\": 2, \"payload\": \"camera text\"},"
    "{\"id\": \"0x009A0903\", \"type\": 1, \"name\": \"Array\", \"flags\": 256, \"elem_size\": 4,"
    " \"elems\": 32, \"dims\": [4, 8], \"min\": -1000, \"max\": 1000,"
    " \"payload_hex\": \"0100000002000000030000000400000005000000\"},"
    "{\"id\": \"0x009A0904\", \"type\": 256, \"name\": \"U8\", \"flags\": 256, \"elem_size\": 1,"
    " \"elems\": 4, \"max\": 255},"
    "{\"id\": \"0x009A0905\", \"type\": 7, \"name\": \"Stepless\", \"flags\": 256, \"elem_size\": 9,"
    " \"max\": 8, \"step\": 0},"
    "{\"id\": \"0x009A0906\", \"type\": 7, \"name\": \"Reported\", \"flags\": 256, \"elem_size\": 17,"
    " \"max\": 16, \"payload\": \"camera text\", \"report_size\": 64}"
    "]}]}";

/* A packed host-order array of n integers 100, 101, ... */
static ZelkArray *
int_array (guint n)
{
  /* Elements are 4 bytes wide, so int_array (32) holds 100..131 and element 31 is 131, the value
     several tests check. */
  ZelkArray *arr = zelk_array_new (4);
  for (guint i = 0; i < n; i++) {
    gint32 v = (gint32) (100 + i);
    zelk_array_append_vals (arr, &v, 1);
  }
  return arr;
}

static void
set_array_value (GValue *val, ZelkArray *arr)
{
  /* Consumes arr: the GValue takes its own hold through g_value_set_boxed, then the caller's
     reference is dropped. A caller that still needs the array must pass an extra reference, as
     test_array_layouts does with zelk_array_ref. */
  g_value_init (val, ZELK_TYPE_ARRAY);
  g_value_set_boxed (val, arr);
  zelk_array_unref (arr);
}

/* The control's 32 integers as the driver holds them now. */
static void
read_array (ZelkV4l2Dev *dev, gint32 out[32])
{
  GValue val = G_VALUE_INIT;
  /* The 0x7F fill gives every int the value 0x7F7F7F7F, which matches none of the expected values,
     so a failed read shows up as a wrong value instead of stack garbage. */
  memset (out, 0x7F, 32 * sizeof (gint32));
  ZT_CHECK (zelk_v4l2_get_ctrl_to_gvalue (dev, ID_ARRAY, &val));
  ZelkArray *arr = g_value_get_boxed (&val);
  /* A NULL boxed array leaves out at the fill pattern. */
  if (arr)
    memcpy (out, zelk_array_get_data (arr), 32 * sizeof (gint32));
  g_value_unset (&val);
}

static void
test_types (void)
{
  /* Each row gives a control type and flags with the GType the mapping must return. The payload
     flag changes the result for integers, which become arrays, but not for strings. */
  static const struct {
    guint32 type;
    guint32 flags;
    GType expected;
  } table[] = {
    { V4L2_CTRL_TYPE_INTEGER, 0, G_TYPE_INT },
    { V4L2_CTRL_TYPE_MENU, 0, G_TYPE_INT },
    { V4L2_CTRL_TYPE_BUTTON, 0, G_TYPE_INT },
    { V4L2_CTRL_TYPE_CTRL_CLASS, 0, G_TYPE_INT },
    { V4L2_CTRL_TYPE_BITMASK, 0, G_TYPE_INT },
    { V4L2_CTRL_TYPE_INTEGER_MENU, 0, G_TYPE_INT },
    { V4L2_CTRL_TYPE_BOOLEAN, 0, G_TYPE_BOOLEAN },
    { V4L2_CTRL_TYPE_INTEGER64, 0, G_TYPE_INT64 },
    { V4L2_CTRL_TYPE_STRING, 0, G_TYPE_STRING },
    { V4L2_CTRL_TYPE_STRING, V4L2_CTRL_FLAG_HAS_PAYLOAD, G_TYPE_STRING },
    { V4L2_CTRL_TYPE_INTEGER, V4L2_CTRL_FLAG_HAS_PAYLOAD, 0 /* ZELK_TYPE_ARRAY */ },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (table); i++) {
    struct v4l2_query_ext_ctrl q = { .type = table[i].type, .flags = table[i].flags };
    /* A row whose expected is 0 is checked against ZELK_TYPE_ARRAY. */
    GType expected = table[i].expected ? table[i].expected : ZELK_TYPE_ARRAY;
    ZT_EQ_UINT (zelk_v4l2_v4l2_to_g_type (&q), expected);
  }
  static const struct {
    guint32 type;
    guint32 flags;
    const char *log;
  } unhandled[] = {
    { V4L2_CTRL_TYPE_U8, V4L2_CTRL_FLAG_HAS_PAYLOAD,
      "ERROR zelk_v4l2_v4l2_to_g_type: Unhandled v4l2 type '256'\n" },
    { V4L2_CTRL_TYPE_U16, V4L2_CTRL_FLAG_HAS_PAYLOAD,
      "ERROR zelk_v4l2_v4l2_to_g_type: Unhandled v4l2 type '257'\n" },
    { V4L2_CTRL_TYPE_U32, V4L2_CTRL_FLAG_HAS_PAYLOAD,
      "ERROR zelk_v4l2_v4l2_to_g_type: Unhandled v4l2 type '258'\n" },
    { V4L2_CTRL_TYPE_BOOLEAN, V4L2_CTRL_FLAG_HAS_PAYLOAD,
      "ERROR zelk_v4l2_v4l2_to_g_type: Unhandled v4l2 type '2'\n" },
    { 10, 0, "ERROR zelk_v4l2_v4l2_to_g_type: Unhandled v4l2 type '10'\n" },
  };
  /* Each combination must return G_TYPE_INVALID and log exactly one ERROR line carrying the
     numeric type. A boolean with the payload flag is refused and reports type '2'. */
  for (gsize i = 0; i < G_N_ELEMENTS (unhandled); i++) {
    struct v4l2_query_ext_ctrl q = { .type = unhandled[i].type, .flags = unhandled[i].flags };
    zt_debug_begin ();
    ZT_EQ_UINT (zelk_v4l2_v4l2_to_g_type (&q), G_TYPE_INVALID);
    gchar *log = zt_debug_end ();
    ZT_EQ_STR (log, unhandled[i].log);
    g_free (log);
  }
}

static void
test_reads (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  GValue val = G_VALUE_INIT;
  /* The description gives the boolean control the value 1, so the read must yield TRUE. */
  ZT_CHECK (zelk_v4l2_get_ctrl_to_gvalue (dev, ID_BOOLEAN, &val));
  ZT_CHECK (G_VALUE_HOLDS_BOOLEAN (&val));
  ZT_CHECK (g_value_get_boolean (&val));
  /* The same value again takes the next control's type. */
  ZT_CHECK (zelk_v4l2_get_ctrl_to_gvalue (dev, ID_INTEGER, &val));
  /* Reusing val without unsetting it requires the read to reinitialise it to the next control's
     type. */
  ZT_CHECK (G_VALUE_HOLDS_INT (&val));
  ZT_EQ_INT (g_value_get_int (&val), 42);
  ZT_CHECK (zelk_v4l2_get_ctrl_to_gvalue (dev, ID_INTEGER64, &val));
  ZT_CHECK (G_VALUE_HOLDS_INT64 (&val));
  /* 5000000000 does not fit in 32 bits, so it survives only as an int64 value. */
  ZT_EQ_INT (g_value_get_int64 (&val), 5000000000LL);
  ZT_CHECK (zelk_v4l2_get_ctrl_to_gvalue (dev, ID_STRING, &val));
  ZT_EQ_STR (g_value_get_string (&val), "camera text");

  /* A 4 x 8 array owns the driver's buffer and has the control's shape. */
  ZT_CHECK (zelk_v4l2_get_ctrl_to_gvalue (dev, ID_ARRAY, &val));
  ZT_CHECK (G_VALUE_HOLDS (&val, ZELK_TYPE_ARRAY));
  ZelkArray *arr = g_value_get_boxed (&val);
  /* 32 elements at 4 bytes give the 128-byte memory checked below. The dims come from the
     description's [4, 8]. */
  ZT_EQ_UINT (zelk_array_get_elements (arr), 32);
  ZT_EQ_UINT (zelk_array_get_nr_dims (arr), 2);
  ZT_EQ_UINT (zelk_array_get_nth_dim_size (arr, 0), 4);
  ZT_EQ_UINT (zelk_array_get_nth_dim_size (arr, 1), 8);
  ZT_EQ_UINT (zelk_memory_get_size (arr->mem), 128);
  /* The test expects element 4 to be 5 and element 5 to be 0: the description's payload covers
     only the leading elements and the rest read as zero. */
  ZT_EQ_INT (*(gint32 *) zelk_array_get_element_pointer (arr, 4), 5);
  ZT_EQ_INT (*(gint32 *) zelk_array_get_element_pointer (arr, 5), 0);
  g_value_unset (&val);

  /* No GType, no read; an unknown control, no read either. */
  zt_debug_begin ();
  /* The U8 control fails in the type mapping and logs one line. The unknown ID fails without
     logging, so the captured log holds that single line. */
  ZT_CHECK (!zelk_v4l2_get_ctrl_to_gvalue (dev, ID_U8, &val));
  ZT_CHECK (!zelk_v4l2_get_ctrl_to_gvalue (dev, 0x00980999, &val));
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "ERROR zelk_v4l2_v4l2_to_g_type: Unhandled v4l2 type '256'\n");
  g_free (log);
  /* After both failed reads val must still be uninitialised. */
  ZT_CHECK (!G_IS_VALUE (&val));
  zelk_v4l2_device_unref (dev);
}

static void
expect_write_refused (ZelkV4l2Dev *dev, guint32 id, GValue *val, const char *log_expected)
{
  /* The call log is cleared first, so the count below covers only this attempt and proves the
     refusal happened before any VIDIOC_S_EXT_CTRLS reached the fake. */
  fx_clear_log ();
  zt_debug_begin ();
  ZT_CHECK (!zelk_v4l2_set_ctrl_from_gvalue (dev, id, val));
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, log_expected);
  g_free (log);
  ZT_EQ_UINT (fx_count_calls (NODE, "VIDIOC_S_EXT_CTRLS"), 0);
}

static void
test_writes (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  GValue val = G_VALUE_INIT;

  g_value_init (&val, G_TYPE_INT);
  g_value_set_int (&val, -7);
  /* -7 lies inside the control's range of -100..100, so the read-back must return it unchanged. */
  ZT_CHECK (zelk_v4l2_set_ctrl_from_gvalue (dev, ID_INTEGER, &val));
  GValue back = G_VALUE_INIT;
  ZT_CHECK (zelk_v4l2_get_ctrl_to_gvalue (dev, ID_INTEGER, &back));
  ZT_EQ_INT (g_value_get_int (&back), -7);
  g_value_unset (&back);

  /* A gint is not widened into an int64 control; the write is refused on the GType mismatch. */
  expect_write_refused (dev, ID_INTEGER64, &val,
                        "ERROR zelk_v4l2_set_v4l2extctrl_from_gvalue_internal: Type mismatch beween "
                        "v4l2 type and receieved type. Expected 'gint64', got 'gint'\n");
  /* Two lines in this order: the type mapping fails first, then the mismatch is reported against
     '<invalid>'. */
  expect_write_refused (dev, ID_U8, &val,
                        "ERROR zelk_v4l2_v4l2_to_g_type: Unhandled v4l2 type '256'\n"
                        "ERROR zelk_v4l2_set_v4l2extctrl_from_gvalue_internal: Type mismatch beween "
                        "v4l2 type and receieved type. Expected '<invalid>', got 'gint'\n");
  /* The control flagged disabled is refused without a driver call and without any log line, so the
     expected log is empty. */
  expect_write_refused (dev, ID_DISABLED, &val, "");
  g_value_unset (&val);

  /* Strings: the length must lie in the range and be a multiple of the step. */
  g_value_init (&val, G_TYPE_STRING);
  g_value_set_string (&val, "abcd");
  fx_clear_log ();
  /* "abcd" has length 4, inside 0..16 and a multiple of the step 2. The logged size of 5 includes
     the terminating NUL. */
  ZT_CHECK (zelk_v4l2_set_ctrl_from_gvalue (dev, ID_STRING, &val));
  char *calls = fk_call_log (NODE);
  ZT_CONTAINS (calls, "\"size\":5");
  fk_free (calls);
  ZT_CHECK (zelk_v4l2_get_ctrl_to_gvalue (dev, ID_STRING, &back));
  ZT_EQ_STR (g_value_get_string (&back), "abcd");
  g_value_unset (&back);
  /* Length 3 is inside the range but odd, so the step rule refuses it. */
  g_value_set_string (&val, "abc");
  expect_write_refused (dev, ID_STRING, &val,
                        "ERROR zelk_v4l2_set_v4l2extctrl_from_gvalue_internal: "
                        "Attempted to set a control with a string that is not "
                        "compient, len:3, range: [0.16], step: 2\n");
  /* Length 18 is even but above the maximum of 16. */
  g_value_set_string (&val, "abcdefghijklmnopqr");
  expect_write_refused (dev, ID_STRING, &val,
                        "ERROR zelk_v4l2_set_v4l2extctrl_from_gvalue_internal: "
                        "Attempted to set a control with a string that is not "
                        "compient, len:18, range: [0.16], step: 2\n");
  g_value_set_string (&val, NULL);
  expect_write_refused (dev, ID_STRING, &val,
                        "ERROR zelk_v4l2_set_v4l2extctrl_from_gvalue_internal: "
                        "Attempted to set a control from a NULL string\n");
  /* A step of 0 sets no rule. */
  g_value_set_string (&val, "abc");
  /* With step 0 an odd length of 3 is accepted, since 3 is within the control's maximum of 8. */
  ZT_CHECK (zelk_v4l2_set_ctrl_from_gvalue (dev, ID_STEPLESS, &val));
  g_value_unset (&val);

  /* Arrays: the control's element size and count. */
  set_array_value (&val, int_array (31));
  /* 31 elements against the control's 32 is refused on the count alone. */
  expect_write_refused (dev, ID_ARRAY, &val,
                        "ERROR zelk_v4l2_set_v4l2extctrl_from_gvalue_internal: "
                        "Attempted to set an array control with an incorrect "
                        "element no: array len: 31, control len: 32\n");
  g_value_unset (&val);
  /* 32 two-byte elements match the count but not the control's element size of 4. */
  ZelkArray *shorts = zelk_array_new (2);
  gint16 s[32] = { 0 };
  zelk_array_append_vals (shorts, s, 32);
  set_array_value (&val, shorts);
  expect_write_refused (dev, ID_ARRAY, &val,
                        "ERROR zelk_v4l2_set_v4l2extctrl_from_gvalue_internal: "
                        "Attempted to set an array control with an incorrect "
                        "element size: array elesize: 2, control elesize: 4\n");
  g_value_unset (&val);
  /* Initialised to the array type but never given a boxed value, so the array inside is NULL. */
  g_value_init (&val, ZELK_TYPE_ARRAY);
  expect_write_refused (dev, ID_ARRAY, &val,
                        "ERROR zelk_v4l2_set_v4l2extctrl_from_gvalue_internal: "
                        "Attempted to set a control from a NULL array\n");
  g_value_unset (&val);

  /* A matching 32 x 4-byte array goes through, and the read-back returns 100 through 131. */
  set_array_value (&val, int_array (32));
  ZT_CHECK (zelk_v4l2_set_ctrl_from_gvalue (dev, ID_ARRAY, &val));
  gint32 now[32];
  read_array (dev, now);
  ZT_EQ_INT (now[0], 100);
  ZT_EQ_INT (now[31], 131);
  g_value_unset (&val);
  zelk_v4l2_device_unref (dev);
}

/* An array whose elements do not start its memory, or are not packed in host order, still
 * reaches the driver as its own elements: in place when they can be, copied otherwise. */
static void
test_array_layouts (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  GValue val = G_VALUE_INIT;

  /* A view 8 bytes into its memory: the driver gets the view's elements, and the read-back
   * lands on them, not on the bytes before. */
  ZelkMemory *mem = zelk_allocator_alloc (zelk_allocator_get_default (), 8 + 128);
  guint8 *bytes = NULL;
  zelk_memory_map_data (mem, (gpointer *) &bytes);
  memset (bytes, 0xEE, 8);
  for (gint32 i = 0; i < 32; i++) {
    gint32 v = 500 + i;
    memcpy (bytes + 8 + 4 * i, &v, 4);
  }
  guint dims[] = { 32 };
  guint strides[] = { 128 };
  /* One dimension of 32 elements, strides[0] spanning all 128 bytes, data offset 8 and
     little-endian elements. */
  ZelkArray *view = zelk_array_new_take_full (mem, 4, 1, dims, strides, 8, ZELK_ARRAY_LE);
  /* The extra reference keeps view alive after set_array_value drops one; it is released after val
     is unset. */
  set_array_value (&val, zelk_array_ref (view));
  /* The _and_update variant reads the settled value back into val. The check on the first 8 bytes
     proves that read-back wrote to the view's elements at offset 8 and not to the guard bytes. */
  ZT_CHECK (zelk_v4l2_set_ctrl_from_gvalue_and_update (dev, ID_ARRAY, &val));
  gint32 now[32];
  read_array (dev, now);
  ZT_EQ_INT (now[0], 500);
  ZT_EQ_INT (now[31], 531);
  static const guint8 before[8] = { 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE };
  ZT_EQ_MEM (bytes, before, 8);
  g_value_unset (&val);
  zelk_array_unref (view);

  /* Big-endian elements cannot go in place; a copy goes in host order. */
  ZelkArray *big = int_array (32);
  /* After the swap the elements are stored big-endian, which the whole-control write refuses
     before reaching the driver. */
  ZT_CHECK (zelk_array_swap_endianness (big, ZELK_ARRAY_BE));
  set_array_value (&val, big);
  expect_write_refused (dev, ID_ARRAY, &val,
                        "ERROR zelk_v4l2_set_v4l2extctrl_from_gvalue_internal: "
                        "Attempted to set an array control from an array that "
                        "is not packed in host byte order\n");
  struct v4l2_ext_control entry = { .id = ID_ARRAY };
  /* The entry-level conversion accepts the same value by copying it into a buffer in host order:
     128 bytes holding 100..131. That buffer is released with zelk_v4l2_ext_control_free_payload
     using the control's query record. */
  ZT_CHECK (zelk_v4l2_set_v4l2extctrl_from_gvalue (dev, &entry, &val));
  ZT_EQ_UINT (entry.size, 128);
  ZT_EQ_INT (((gint32 *) entry.ptr)[0], 100);
  ZT_EQ_INT (((gint32 *) entry.ptr)[31], 131);
  zelk_v4l2_ext_control_free_payload (fx_query (dev, ID_ARRAY), &entry);
  g_value_unset (&val);

  /* Padded rows (two of 16 elements, each 80 bytes apart): copied without the padding. */
  mem = zelk_allocator_alloc (zelk_allocator_get_default (), 160);
  zelk_memory_map_data (mem, (gpointer *) &bytes);
  memset (bytes, 0xAB, 160);
  for (gint32 i = 0; i < 32; i++) {
    gint32 v = 700 + i;
    /* Element i sits at (i / 16) * 80 + 4 * (i % 16); for example, i = 16 lands at byte 80, the
       start of the second row. */
    memcpy (bytes + (i / 16) * 80 + 4 * (i % 16), &v, 4);
  }
  guint pdims[] = { 2, 16 };
  guint pstrides[] = { 160, 80 };
  ZelkArray *padded = zelk_array_new_take_full (mem, 4, 2, pdims, pstrides, 0, ZELK_ARRAY_LE);
  ZT_CHECK (padded != NULL);
  set_array_value (&val, padded);
  /* Padded rows are refused by the whole-control write with the same host-byte-order message. */
  expect_write_refused (dev, ID_ARRAY, &val,
                        "ERROR zelk_v4l2_set_v4l2extctrl_from_gvalue_internal: "
                        "Attempted to set an array control from an array that "
                        "is not packed in host byte order\n");
  struct v4l2_ext_control copy = { .id = ID_ARRAY };
  ZT_CHECK (zelk_v4l2_set_v4l2extctrl_from_gvalue (dev, &copy, &val));
  /* Elements 15 and 16 are adjacent in the copy (715, 716), so the 16 padding bytes between the
     rows were skipped. */
  ZT_EQ_INT (((gint32 *) copy.ptr)[15], 715);
  ZT_EQ_INT (((gint32 *) copy.ptr)[16], 716);
  zelk_v4l2_ext_control_free_payload (fx_query (dev, ID_ARRAY), &copy);
  g_value_unset (&val);
  zelk_v4l2_device_unref (dev);
}

/* The read-back puts the driver's settled value into the value; a string the value does not
 * own is never written to. */
static void
test_write_and_update (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  GValue val = G_VALUE_INIT;
  g_value_init (&val, G_TYPE_INT);
  g_value_set_int (&val, 500);
  /* 500 is above the maximum of 100, and the update must bring back the driver's clamped 100. */
  ZT_CHECK (zelk_v4l2_set_ctrl_from_gvalue_and_update (dev, ID_INTEGER, &val));
  ZT_EQ_INT (g_value_get_int (&val), 100); /* clamped by the driver */

  fx_clear_log ();
  g_value_set_int (&val, 3);
  /* Write-only controls are not read back: no VIDIOC_G_EXT_CTRLS call is logged and val keeps 3. */
  ZT_CHECK (zelk_v4l2_set_ctrl_from_gvalue_and_update (dev, ID_WRITE_ONLY, &val));
  ZT_EQ_UINT (fx_count_calls (NODE, "VIDIOC_G_EXT_CTRLS"), 0);
  ZT_EQ_INT (g_value_get_int (&val), 3);
  g_value_unset (&val);

  static const char text[] = "wxyz";
  g_value_init (&val, G_TYPE_STRING);
  /* val does not own text, so the update must give val its own string instead of writing into
     text. The next three checks prove this: the same content, a different pointer, and text
     unchanged. */
  g_value_set_static_string (&val, text);
  ZT_CHECK (zelk_v4l2_set_ctrl_from_gvalue_and_update (dev, ID_STRING, &val));
  ZT_EQ_STR (g_value_get_string (&val), "wxyz");
  ZT_CHECK (g_value_get_string (&val) != text);
  ZT_EQ_STR (text, "wxyz");
  g_value_unset (&val);
  zelk_v4l2_device_unref (dev);
}

/* Entry and value in both directions, copying and taking. */
static void
test_conversions (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  GValue val = G_VALUE_INIT;
  g_value_init (&val, G_TYPE_STRING);
  g_value_set_string (&val, "a longer text than sixteen");
  struct v4l2_ext_control entry = { .id = ID_STRING };
  /* The entry-level conversion cuts the 26 characters to 16 and reports size 17, the control's
     elem_size. */
  ZT_CHECK (zelk_v4l2_set_v4l2extctrl_from_gvalue (dev, &entry, &val));
  ZT_EQ_UINT (entry.size, 17);
  ZT_EQ_STR (entry.string, "a longer text th"); /* cut to the buffer, no length check */

  GValue copy = G_VALUE_INIT;
  /* FALSE copies the string and leaves the entry's payload in place. */
  ZT_CHECK (zelk_v4l2_set_gvalue_from_v4l2extctrl (dev, &copy, &entry, FALSE));
  ZT_EQ_STR (g_value_get_string (&copy), "a longer text th");
  ZT_CHECK (entry.string != NULL);
  char *payload = entry.string;
  /* TRUE moves the entry's buffer into the value: the value holds the same pointer, while the
     entry is left with a NULL string and size 0. The g_value_unset below is therefore what
     releases that buffer. */
  ZT_CHECK (zelk_v4l2_set_gvalue_from_v4l2extctrl (dev, &copy, &entry, TRUE));
  ZT_EQ_PTR (g_value_get_string (&copy), payload);
  ZT_CHECK (entry.string == NULL);
  ZT_EQ_UINT (entry.size, 0);
  g_value_unset (&copy);
  g_value_unset (&val);

  /* An entry of an unknown control converts nothing. */
  struct v4l2_ext_control stranger = { .id = 0x00980999, .value = 1 };
  /* Neither direction converts an entry whose ID has no control record. */
  ZT_CHECK (!zelk_v4l2_set_gvalue_from_v4l2extctrl (dev, &copy, &stranger, FALSE));
  g_value_init (&val, G_TYPE_INT);
  ZT_CHECK (!zelk_v4l2_set_v4l2extctrl_from_gvalue (dev, &stranger, &val));
  g_value_unset (&val);

  /* Copy mode of an array makes its own array shaped like the control. */
  struct v4l2_ext_controls *ctrls = zelk_v4l2_alloc_ext_controls (fx_query (dev, ID_ARRAY), 1);
  ZT_CHECK (zelk_v4l2_get_ext_controls (dev, ctrls));
  ZT_CHECK (zelk_v4l2_set_gvalue_from_v4l2extctrl (dev, &copy, &ctrls->controls[0], FALSE));
  ZelkArray *arr = g_value_get_boxed (&copy);
  /* Copy mode gives the array its own data rather than the entry's pointer, while keeping the 2-D
     shape. The test expects element 2 to be 3. */
  ZT_CHECK (zelk_array_get_data (arr) != ctrls->controls[0].ptr);
  ZT_EQ_UINT (zelk_array_get_nr_dims (arr), 2);
  ZT_EQ_INT (*(gint32 *) zelk_array_get_element_pointer (arr, 2), 3);
  g_value_unset (&copy);
  zelk_v4l2_free_ext_controls (dev, ctrls);
  zelk_v4l2_device_unref (dev);
}

static void
test_legacy (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  struct v4l2_queryctrl q;
  /* The 0x55 fill makes any byte the failed query writes below visible when compared with
     untouched. */
  memset (&q, 0x55, sizeof q);
  ZT_CHECK (zelk_v4l2_queryControl (dev, ID_INTEGER, &q));
  ZT_EQ_UINT (q.id, ID_INTEGER);
  ZT_EQ_UINT (q.type, V4L2_CTRL_TYPE_INTEGER);
  ZT_EQ_STR ((const char *) q.name, "Integer");
  ZT_EQ_INT (q.minimum, -100);
  ZT_EQ_INT (q.maximum, 100);
  struct v4l2_queryctrl untouched = q;
  ZT_CHECK (!zelk_v4l2_queryControl (dev, 0x00980999, &q));
  /* A failed query must leave q identical byte for byte. */
  ZT_EQ_MEM (&q, &untouched, sizeof q);

  gint32 value = 0;
  ZT_CHECK (zelk_v4l2_getControl (dev, ID_INTEGER, &value));
  ZT_EQ_INT (value, 42);
  ZT_CHECK (zelk_v4l2_setControl (dev, ID_INTEGER, -3));
  ZT_CHECK (zelk_v4l2_getControl (dev, ID_INTEGER, &value));
  ZT_EQ_INT (value, -3);
  /* A failed get must leave value at the last read -3. */
  ZT_CHECK (!zelk_v4l2_getControl (dev, 0x00980999, &value));
  ZT_EQ_INT (value, -3);
  ZT_CHECK (!zelk_v4l2_setControl (dev, 0x00980999, 1));
  zelk_v4l2_device_unref (dev);
}

static void
test_preconditions (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  GValue val = G_VALUE_INIT;
  struct v4l2_ext_control entry = { .id = ID_INTEGER };
  /* Each NULL argument makes the call fail and log one CRITICAL line naming the failed assertion,
     which is checked right after the call. val is never initialised, so these checks must fire
     before it is read. */
  ZT_EQ_UINT (zelk_v4l2_v4l2_to_g_type (NULL), G_TYPE_INVALID);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_v4l2_to_g_type: assertion 'qctrl' failed\n");
  ZT_CHECK (!zelk_v4l2_set_v4l2extctrl_from_gvalue (NULL, &entry, &val));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_set_v4l2extctrl_from_gvalue: assertion 'dev' failed\n");
  ZT_CHECK (!zelk_v4l2_set_v4l2extctrl_from_gvalue (dev, &entry, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_set_v4l2extctrl_from_gvalue: assertion 'val' failed\n");
  ZT_CHECK (!zelk_v4l2_set_v4l2extctrl_from_gvalue (dev, NULL, &val));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_set_v4l2extctrl_from_gvalue: assertion 'extctrl' failed\n");
  ZT_CHECK (!zelk_v4l2_set_gvalue_from_v4l2extctrl (dev, NULL, &entry, TRUE));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_set_gvalue_from_v4l2extctrl: assertion 'val' failed\n");
  ZT_CHECK (!zelk_v4l2_set_gvalue_from_v4l2extctrl (dev, &val, NULL, TRUE));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_set_gvalue_from_v4l2extctrl: assertion 'extctrl' failed\n");
  ZT_CHECK (!zelk_v4l2_get_ctrl_to_gvalue (NULL, ID_INTEGER, &val));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_ctrl_to_gvalue: assertion 'dev' failed\n");
  ZT_CHECK (!zelk_v4l2_get_ctrl_to_gvalue (dev, ID_INTEGER, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_ctrl_to_gvalue: assertion 'val' failed\n");
  ZT_CHECK (!zelk_v4l2_set_ctrl_from_gvalue (dev, ID_INTEGER, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_set_ctrl_from_gvalue: assertion 'val' failed\n");
  ZT_CHECK (!zelk_v4l2_set_ctrl_from_gvalue_and_update (NULL, ID_INTEGER, &val));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_set_ctrl_from_gvalue_and_update: assertion 'dev' failed\n");
  ZT_CHECK (!zelk_v4l2_queryControl (dev, ID_INTEGER, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_queryControl: assertion 'qctrl' failed\n");
  ZT_CHECK (!zelk_v4l2_getControl (dev, ID_INTEGER, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_getControl: assertion 'control_value' failed\n");
  ZT_CHECK (!zelk_v4l2_setControl (NULL, ID_INTEGER, 1));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_setControl: assertion 'dev' failed\n");
  zelk_v4l2_device_unref (dev);
}

/* A driver may rewrite an entry's size upward: copies into the entry's buffer stay inside
 * what the library allocates for the control (the bytes after it are the canary). */
static void
test_copies_stay_inside_the_buffer (void)
{
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  /* The text is 39 characters long, longer than either string control's room, so every string case
     has to be cut. */
  static const char long_text[] = "forty characters of text for sixteen...";
  static const struct {
    guint32 id;
    /* For strings this is the control's elem_size (17 and 9); for the array it is 32 elements of 4
       bytes. */
    guint elements; /* of the array value; 0: the string value */
    gsize room;     /* the buffer the library allocates for the control */
  } cases[] = {
    { ID_STRING, 0, 17 },
    { ID_STEPLESS, 0, 9 },
    { ID_ARRAY, 64, 128 },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    guint8 buffer[512];
    memset (buffer, 0xEE, sizeof buffer);
    /* Each entry claims 512 bytes, more than the control needs, and the check below finds the last
       byte the conversion changed. */
    struct v4l2_ext_control entry = { .id = cases[i].id, .size = sizeof buffer, .ptr = buffer };
    GValue val = G_VALUE_INIT;
    if (cases[i].elements) {
      /* 64 elements against the control's 32: only the first 32 may land in the buffer, so element
         31 must be 131. */
      set_array_value (&val, int_array (cases[i].elements));
    } else {
      g_value_init (&val, G_TYPE_STRING);
      g_value_set_static_string (&val, long_text);
    }
    ZT_CHECK (zelk_v4l2_set_v4l2extctrl_from_gvalue (dev, &entry, &val));
    g_value_unset (&val);
    /* Scanning back from the end past the untouched 0xEE bytes gives the number of bytes the
       conversion wrote. */
    gsize touched = sizeof buffer;
    while (touched > 0 && buffer[touched - 1] == 0xEE)
      touched--;
    if (touched > cases[i].room)
      zt_fail (__FILE__, __LINE__,
               "control 0x%x: %" G_GSIZE_FORMAT " bytes written into a buffer of %" G_GSIZE_FORMAT,
               cases[i].id, touched, cases[i].room);
    /* Strings must be cut to room - 1 characters plus their terminator: 16 for the 17-byte control
       and 8 for the 9-byte one. */
    if (!cases[i].elements)
      ZT_EQ_INT (strlen ((const char *) buffer), cases[i].room - 1);
    else
      ZT_EQ_INT (((gint32 *) buffer)[31], 131);
  }

  /* The same through the driver: a read leaves a size of 64 on the 17-byte buffer. */
  struct v4l2_ext_controls *ctrls = zelk_v4l2_alloc_ext_controls (fx_query (dev, ID_REPORTED), 1);
  ZT_CHECK (zelk_v4l2_get_ext_controls (dev, ctrls));
  struct v4l2_ext_control *entry = &ctrls->controls[0];
  /* The fake reports 64 as the entry's size although the library allocated 17 bytes for this
     control. */
  ZT_EQ_UINT (entry->size, 64);
  ZT_EQ_STR (entry->string, "camera text");
  GValue val = G_VALUE_INIT;
  g_value_init (&val, G_TYPE_STRING);
  g_value_set_static_string (&val, long_text);
  /* Both the conversion and the deserialisation must still stop at the 16 characters "forty
     characters", following the control's elem_size rather than the reported size of 64. */
  ZT_CHECK (zelk_v4l2_set_v4l2extctrl_from_gvalue (dev, entry, &val));
  ZT_EQ_STR (entry->string, "forty characters");
  ZT_CHECK (zelk_v4l2_serdes_deserialize_ext_ctrl (long_text, fx_query (dev, ID_REPORTED), entry));
  ZT_EQ_STR (entry->string, "forty characters");
  g_value_unset (&val);
  zelk_v4l2_free_ext_controls (dev, ctrls);
  zelk_v4l2_device_unref (dev);
}

/* Every line of the conversions names the function that the caller's request reached:
 * the conversion of an entry from a value, the type mapping, never a private helper. */
static void
test_function_names (void)
{
  /* The call kinds are the whole-control write, the entry-level conversion into an entry of size
     0, and the whole-control read. */
  enum { WRITE, COPY_INTO_EMPTY_ENTRY, READ };
  enum { STRING, NULL_STRING, ARRAY, SHORT_ARRAY, NULL_ARRAY, BIG_ENDIAN_ARRAY, INT };
  static const struct {
    int call;
    guint32 id;
    int value;
    /* For ARRAY rows text is a decimal count parsed with atoi, so "31" builds the elements
       100..130. */
    const char *text; /* STRING: the value; ARRAY: the element count */
    const char *level, *function, *message;
  } rows[] = {
    { WRITE, ID_STRING, STRING, "abc", "ERROR", "zelk_v4l2_set_v4l2extctrl_from_gvalue_internal",
      "Attempted to set a control with a string that is not compient, len:3, range: [0.16], step: 2" },
    { WRITE, ID_STRING, NULL_STRING, NULL, "ERROR", "zelk_v4l2_set_v4l2extctrl_from_gvalue_internal",
      "Attempted to set a control from a NULL string" },
    { COPY_INTO_EMPTY_ENTRY, ID_STRING, STRING, "abc", "ERROR",
      "zelk_v4l2_set_v4l2extctrl_from_gvalue_internal",
      "Attempted to set a string control into an entry of size 0" },
    { WRITE, ID_ARRAY, ARRAY, "31", "ERROR", "zelk_v4l2_set_v4l2extctrl_from_gvalue_internal",
      "Attempted to set an array control with an incorrect element no: array len: 31, control len: 32" },
    { WRITE, ID_ARRAY, SHORT_ARRAY, NULL, "ERROR", "zelk_v4l2_set_v4l2extctrl_from_gvalue_internal",
      "Attempted to set an array control with an incorrect element size: array elesize: 2, control "
      "elesize: 4" },
    { WRITE, ID_ARRAY, NULL_ARRAY, NULL, "ERROR", "zelk_v4l2_set_v4l2extctrl_from_gvalue_internal",
      "Attempted to set a control from a NULL array" },
    { WRITE, ID_ARRAY, BIG_ENDIAN_ARRAY, NULL, "ERROR", "zelk_v4l2_set_v4l2extctrl_from_gvalue_internal",
      "Attempted to set an array control from an array that is not packed in host byte order" },
    { WRITE, ID_INTEGER64, INT, NULL, "ERROR", "zelk_v4l2_set_v4l2extctrl_from_gvalue_internal",
      "Type mismatch beween v4l2 type and receieved type. Expected 'gint64', got 'gint'" },
    { READ, ID_U8, INT, NULL, "ERROR", "zelk_v4l2_v4l2_to_g_type", "Unhandled v4l2 type '256'" },
  };
  ZelkV4l2Dev *dev = fx_load_and_open (kControls, NODE);
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
    GValue val = G_VALUE_INIT;
    switch (rows[i].value) {
    case STRING:
    case NULL_STRING:
      g_value_init (&val, G_TYPE_STRING);
      g_value_set_string (&val, rows[i].text);
      break;
    case ARRAY:
      set_array_value (&val, int_array ((guint) atoi (rows[i].text)));
      break;
    case SHORT_ARRAY: {
      ZelkArray *shorts = zelk_array_new (2);
      gint16 zeros[32] = { 0 };
      zelk_array_append_vals (shorts, zeros, 32);
      set_array_value (&val, shorts);
      break;
    }
    case NULL_ARRAY:
      g_value_init (&val, ZELK_TYPE_ARRAY);
      break;
    case BIG_ENDIAN_ARRAY: {
      ZelkArray *big = int_array (32);
      zelk_array_swap_endianness (big, ZELK_ARRAY_BE);
      set_array_value (&val, big);
      break;
    }
    default:
      g_value_init (&val, G_TYPE_INT);
      break;
    }
    char buffer[4] = { 0 };
    /* The entry is built for every row but used only by COPY_INTO_EMPTY_ENTRY. Its size of 0 must
       make a string conversion fail instead of writing into the 4-byte buffer. */
    struct v4l2_ext_control entry = { .id = rows[i].id, .size = 0, .string = buffer };
    GValue out = G_VALUE_INIT;
    zt_debug_begin ();
    gboolean ok = FALSE;
    if (rows[i].call == WRITE)
      ok = zelk_v4l2_set_ctrl_from_gvalue (dev, rows[i].id, &val);
    else if (rows[i].call == COPY_INTO_EMPTY_ENTRY)
      ok = zelk_v4l2_set_v4l2extctrl_from_gvalue (dev, &entry, &val);
    else
      ok = zelk_v4l2_get_ctrl_to_gvalue (dev, rows[i].id, &out);
    gchar *log = zt_debug_end ();
    /* Each row expects exactly one line, "LEVEL function: message", so comparing the whole log
       also proves that nothing else was logged. */
    gchar *expected = g_strdup_printf ("%s %s: %s\n", rows[i].level, rows[i].function, rows[i].message);
    ZT_CHECK (!ok);
    ZT_EQ_STR (log, expected);
    g_free (expected);
    g_free (log);
    /* out is initialised only if a read succeeded, so it is unset only when it holds a value. */
    if (G_IS_VALUE (&out))
      g_value_unset (&out);
    g_value_unset (&val);
  }
  zelk_v4l2_device_unref (dev);
}

/* Each row gives a group name, a case name and its function; the table ends with an all-NULL row. */
const ZtCase zt_cases[] = {
  { "V4l2GValue", "Types", test_types },
  { "V4l2GValue", "Reads", test_reads },
  { "V4l2GValue", "Writes", test_writes },
  { "V4l2GValue", "ArrayLayouts", test_array_layouts },
  { "V4l2GValue", "WriteAndUpdate", test_write_and_update },
  { "V4l2GValue", "Conversions", test_conversions },
  { "V4l2GValue", "Legacy", test_legacy },
  { "V4l2GValue", "Preconditions", test_preconditions },
  { "V4l2GValue", "CopiesStayInsideTheBuffer", test_copies_stay_inside_the_buffer },
  { "V4l2GValue", "FunctionNames", test_function_names },
  { NULL, NULL, NULL },
};
