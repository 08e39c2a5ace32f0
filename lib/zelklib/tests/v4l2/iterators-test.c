/* Iterators over controls, menu items and current values, and their GValue types. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <zelk/zelk-core.h>
#include <zelk/zelk-v4l2.h>

#include <fake_kernel.h>

#include "fixture.h"
#include "ztest.h"

/* The node that carries the full control table below; every test here except the empty-device one
   opens it. */
#define NODE "/dev/video0"
/* Listed in the table with no controls at all, for walks that must end at once. */
#define EMPTY "/dev/video3"

/* Every kind of control the value iterator must read or leave out. */
static const char *const kControls =
    "{\"devices\": [{\"path\": \"" NODE "\", \"controls\": ["
    "{\"id\": \"0x00980001\", \"type\": 6, \"name\": \"User Controls\"},"
    "{\"id\": \"0x00980900\", \"type\": 1, \"name\": \"Brightness\", \"max\": 100, \"value\": 7},"
    "{\"id\": \"0x00980901\", \"type\": 2, \"name\": \"Flip\", \"max\": 1, \"value\": 1},"
    "{\"id\": \"0x00980902\", \"type\": 4, \"name\": \"Reset\"},"
    "{\"id\": \"0x00980903\", \"type\": 1, \"name\": \"Secret\", \"flags\": \"0x40\", \"max\": 9,"
    " \"value\": 3},"
    "{\"id\": \"0x00980904\", \"type\": 1, \"name\": \"Off\", \"flags\": 1, \"max\": 9, \"value\": 4},"
    "{\"id\": \"0x00980905\", \"type\": 256, \"name\": \"Lut8\", \"flags\": 256, \"elem_size\": 1,"
    " \"elems\": 4, \"max\": 255},"
    "{\"id\": \"0x00980906\", \"type\": 257, \"name\": \"Lut16\", \"flags\": 256, \"elem_size\": 2,"
    " \"elems\": 4, \"max\": 65535},"
    "{\"id\": \"0x00980907\", \"type\": 258, \"name\": \"Lut32\", \"flags\": 256, \"elem_size\": 4,"
    " \"elems\": 2, \"max\": 65535},"
    "{\"id\": \"0x00980908\", \"type\": 1, \"name\": \"Contrast\", \"max\": 100, \"value\": 9},"
    "{\"id\": \"0x009A0901\", \"type\": 5, \"name\": \"Exposure\", \"max\": \"0x200000000\","
    " \"value\": 5000000000},"
    "{\"id\": \"0x009A0902\", \"type\": 7, \"name\": \"Label\", \"flags\": 256, \"elem_size\": 17,"
    " \"max\": 16, \"payload\": \"sensor\"},"
    "{\"id\": \"0x009A0903\", \"type\": 1, \"name\": \"Grid\", \"flags\": 256, \"elems\": 4,"
    " \"dims\": [2, 2], \"min\": -9, \"max\": 9, \"payload_hex\": \"01000000feffffff0300000004000000\"},"
    "{\"id\": \"0x00980910\", \"type\": 3, \"name\": \"Mode\", \"max\": 3, \"menu\": ["
    "  {\"index\": 0, \"name\": \"Off\"}, {\"index\": 1, \"name\": \"Auto\"},"
    "  {\"index\": 2, \"name\": \"Manual\"}, {\"index\": 3, \"name\": \"Night\"}],"
    " \"menu_errno\": {\"1\": 22}},"
    "{\"id\": \"0x00980911\", \"type\": 3, \"name\": \"Scene\", \"max\": 3, \"menu\": ["
    "  {\"index\": 0, \"name\": \"Day\"}, {\"index\": 1, \"name\": \"Dusk\"},"
    "  {\"index\": 2, \"name\": \"Dark\"}, {\"index\": 3, \"name\": \"Snow\"}],"
    " \"menu_errno\": {\"1\": 22, \"3\": 5}},"
    "{\"id\": \"0x00980912\", \"type\": 9, \"name\": \"Rates\", \"min\": 1, \"max\": 2, \"menu\": ["
    "  {\"index\": 0, \"value\": 10}, {\"index\": 1, \"value\": 20},"
    "  {\"index\": 2, \"value\": 5000000000}]}"
    "]},"
    "{\"path\": \"" EMPTY "\"}]}";

/* Every test that opens a node goes through here: fx_reset first, then a fresh load of kControls,
   then the open. Opening EMPTY uses the same table, in which that path lists no controls. */
static ZelkV4l2Dev *
open_node (const char *path)
{
  fx_reset ();
  fx_load (kControls);
  return fx_open (path);
}

/* What a value iterator hands out, one step per entry: "Name=value", "ERROR" or "END". A walk
 * that does not end within its budget shows as much. */
static gchar *
walk_values (ZelkIterator *it)
{
  /* Entries are joined by single spaces, added before every entry but the first, END and ERROR
     included, so the expected strings carry no trailing blank. */
  GString *out = g_string_new ("");
  /* One item GValue is reused for every step; the iterator fills it and it is only unset after the
     loop. */
  GValue item = G_VALUE_INIT;
  /* The budget of 20 is above the 13 steps of the longest walk here (12 controls plus END), so a
     walk that never returns END gives a string without "END" instead of hanging the test. */
  for (int step = 0; step < 20; step++) {
    ZelkIteratorResult r = zelk_iterator_next (it, &item);
    if (out->len)
      g_string_append_c (out, ' ');
    if (r == ZELK_ITERATOR_END) {
      g_string_append (out, "END");
      break;
    }
    /* ERROR is recorded in place and the loop goes on, so later controls still show;
       test_values_all relies on this for the three arrays without a GValue form. */
    if (r == ZELK_ITERATOR_ERROR) {
      g_string_append (out, "ERROR");
      continue;
    }
    GValue v = G_VALUE_INIT;
    /* get_value initialises v to the type the control's value was stored as, so the branches below
       tell int, boolean, int64, string and array controls apart. */
    zelk_v4l2_value_ext_ctrl_get_value (&item, &v);
    g_string_append_printf (out, "%s=", zelk_v4l2_value_ext_ctrl_get_name (&item));
    if (G_VALUE_HOLDS_INT (&v)) {
      g_string_append_printf (out, "%d", g_value_get_int (&v));
    } else if (G_VALUE_HOLDS_BOOLEAN (&v)) {
      g_string_append (out, g_value_get_boolean (&v) ? "true" : "false");
    } else if (G_VALUE_HOLDS_INT64 (&v)) {
      g_string_append_printf (out, "%" G_GINT64_FORMAT, g_value_get_int64 (&v));
    } else if (G_VALUE_HOLDS_STRING (&v)) {
      g_string_append_printf (out, "'%s'", g_value_get_string (&v));
    } else if (G_VALUE_HOLDS (&v, ZELK_TYPE_ARRAY)) {
      ZelkArray *arr = g_value_get_boxed (&v);
      g_string_append_printf (out, "%ux%u[", zelk_array_get_nth_dim_size (arr, 0),
                              zelk_array_get_nth_dim_size (arr, 1));
      /* Every element is read as a gint32, which matches Grid, the only array in the table that
         has a GValue form and a type 1 integer array. */
      for (guint i = 0; i < zelk_array_get_elements (arr); i++)
        g_string_append_printf (out, "%s%d", i ? "," : "",
                                *(const gint32 *) zelk_array_get_element_pointer (arr, i));
      g_string_append_c (out, ']');
    } else {
      g_string_append (out, "?");
    }
    g_value_unset (&v);
  }
  /* item stays uninitialised when no step handed out an item (an all-END or all-ERROR walk), so
     the unset is guarded. */
  if (G_IS_VALUE (&item))
    g_value_unset (&item);
  /* Returns the built text and frees only the GString wrapper; the caller frees the text with
     g_free. */
  return g_string_free (out, FALSE);
}

/* The control ids of the one G_EXT_CTRLS request since the log was cleared, in order. */
static gchar *
read_request_ids (void)
{
  /* The fake kernel's JSON log of calls on NODE since the last fx_clear_log; it is freed with
     fk_free, not g_free. */
  char *log = fk_call_log (NODE);
  GString *ids = g_string_new ("");
  /* Only the first "controls" array in the log is read: end is its closing bracket, and ids past
     it belong to later entries. */
  const char *p = strstr (log, "\"controls\":[");
  const char *end = p ? strchr (p, ']') : NULL;
  /* With no controls array, p becomes NULL and the loop doesn't run, giving an empty string. */
  for (p = p ? strstr (p, "\"id\":") : NULL; p && p < end; p = strstr (p + 1, "\"id\":")) {
    unsigned id = 0;
    /* Ids are printed as lowercase eight-digit hex, so 0x009A0901 in the table shows as
       "0x009a0901" in the expected text. */
    if (sscanf (p, "\"id\":%u", &id) == 1)
      g_string_append_printf (ids, "%s0x%08x", ids->len ? "," : "", id);
  }
  fk_free (log);
  return g_string_free (ids, FALSE);
}

/* "id/flags" of every SUBSCRIBE_EVENT since the log was cleared, in order, marked when the
 * driver refused it. */
static gchar *
subscriptions (void)
{
  char *log = fk_call_log (NODE);
  GString *subs = g_string_new ("");
  static const char needle[] = "\"op\":\"VIDIOC_SUBSCRIBE_EVENT\"";
  /* Each match is one SUBSCRIBE_EVENT call; the search restarts one byte past the last hit, so
     each call is found once. */
  for (const char *p = strstr (log, needle); p; p = strstr (p + 1, needle)) {
    const char *entry = p;
    /* Walks back to the brace that opens this call's entry, because its flags and id precede the
       op name in the log. */
    while (entry > log && *entry != '{')
      entry--;
    unsigned flags = 0, id = 0;
    int result = -1;
    const char *r = strstr (p, "\"result\":");
    /* The entry must open with flags and then id, and a result must follow the op; an entry of any
       other shape is skipped and adds nothing. */
    if (sscanf (entry, "{\"flags\":%u,\"id\":%u", &flags, &id) == 2 && r &&
        sscanf (r, "\"result\":%d", &result) == 1)
      g_string_append_printf (subs, "%s0x%08x/%u%s", subs->len ? "," : "", id, flags,
                              result == 0 ? "" : "(refused)");
  }
  fk_free (log);
  return g_string_free (subs, FALSE);
}

/* Each control the driver lists, in its order, buttons and class entries included; the
 * iterator keeps the device alive after the caller lets it go. */
static void
test_query_walk (void)
{
  ZelkV4l2Dev *dev = open_node (NODE);
  /* Clearing after the open keeps only the iterator's own calls in the log, which the subscribe
     count below relies on. */
  fx_clear_log ();
  ZelkIterator *it = zelk_v4l2_query_iterator_new (dev, FALSE, FALSE);
  /* The test's reference is dropped at once; every later next call still reaches the device
     through the iterator's hold on it. */
  zelk_v4l2_device_unref (dev);
  GString *names = g_string_new ("");
  GValue item = G_VALUE_INIT;
  ZelkIteratorResult r;
  while ((r = zelk_iterator_next (it, &item)) == ZELK_ITERATOR_ITEM) {
    /* Each item holds a query record; is_menu marks the menu kinds, here Mode, Scene and Rates. */
    ZT_CHECK (G_VALUE_HOLDS (&item, ZELK_V4L2_VALUE_QUERY));
    const struct v4l2_query_ext_ctrl *q = zelk_v4l2_value_get_query (&item);
    g_string_append_printf (names, "%s%s%s", names->len ? "," : "", (const char *) q->name,
                            zelk_v4l2_value_query_is_menu (&item) ? "(menu)" : "");
  }
  ZT_EQ_INT (r, ZELK_ITERATOR_END);
  /* All 16 table entries in table order: unlike the value iterator, the query walk keeps the class
     entry, the button, the write-only Secret and the disabled Off. */
  ZT_EQ_STR (names->str, "User Controls,Brightness,Flip,Reset,Secret,Off,Lut8,Lut16,Lut32,"
                         "Contrast,Exposure,Label,Grid,Mode(menu),Scene(menu),Rates(menu)");
  /* The end stays the end. */
  ZT_EQ_INT (zelk_iterator_next (it, &item), ZELK_ITERATOR_END);
  /* With subscribe FALSE the walk must not subscribe anything. */
  ZT_EQ_UINT (fx_count_calls (NODE, "VIDIOC_SUBSCRIBE_EVENT"), 0);
  g_string_free (names, TRUE);
  /* item still holds the last query handed out, so it is unset even though the walk ended. */
  g_value_unset (&item);
  zelk_iterator_free (it);
}

/* With subscribe on, each control is subscribed on the step after it is handed out, the
 * last on the step that ends the walk. */
static void
test_query_subscribe (void)
{
  /* Without feedback every subscription carries flags 0; with it, each carries
     V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK. */
  static const struct {
    gboolean allow_feedback;
    guint flags;
  } cases[] = { { FALSE, 0 }, { TRUE, V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK } };
  for (gsize c = 0; c < G_N_ELEMENTS (cases); c++) {
    ZelkV4l2Dev *dev = open_node (NODE);
    fx_clear_log ();
    /* Opening clears the log, so the counts below see only this walk's subscriptions. */
    ZelkIterator *it = zelk_v4l2_query_iterator_new (dev, TRUE, cases[c].allow_feedback);
    GString *handed = g_string_new ("");
    GValue item = G_VALUE_INIT;
    guint n = 0;
    while (zelk_iterator_next (it, &item) == ZELK_ITERATOR_ITEM) {
      /* When the n-th item arrives exactly n subscriptions exist, so the control just handed out
         is not yet subscribed. */
      ZT_EQ_UINT (fx_count_calls (NODE, "VIDIOC_SUBSCRIBE_EVENT"), n);
      /* Builds the expected "id/flags" list in hand-out order with no "(refused)" marks, so a
         subscription the driver refused also fails the comparison. */
      g_string_append_printf (handed, "%s0x%08x/%u", handed->len ? "," : "",
                              zelk_v4l2_value_get_query (&item)->id, cases[c].flags);
      n++;
    }
    /* All 16 controls are handed out, class entry and button included, so 16 subscriptions are
       expected. */
    ZT_EQ_UINT (n, 16);
    gchar *subs = subscriptions ();
    /* Compares id, flags and driver result of each subscription with the hand-out order. */
    ZT_EQ_STR (subs, handed->str);
    g_free (subs);
    g_string_free (handed, TRUE);
    g_value_unset (&item);
    zelk_iterator_free (it);
    zelk_v4l2_device_unref (dev);
  }
}

/* The items the driver accepts, from the control's minimum to its maximum. */
static void
test_menu_items (void)
{
  /* Mode's table refuses index 1 and Scene's refuses 1 and 3, so those indices are missing; Rates
     has minimum 1, so index 0 is never asked, and its 5000000000 entry shows that the int64 value
     field is read whole. */
  static const struct {
    guint32 id;
    const char *items;
  } cases[] = {
    { 0x00980910, "MENU 0:Off,MENU 2:Manual,MENU 3:Night" },
    { 0x00980911, "MENU 0:Day,MENU 2:Dark" },
    { 0x00980912, "INTEGER_MENU 1:20,INTEGER_MENU 2:5000000000" },
  };
  /* One device serves all three iterators, each created and freed in turn. */
  ZelkV4l2Dev *dev = open_node (NODE);
  for (gsize c = 0; c < G_N_ELEMENTS (cases); c++) {
    ZelkIterator *it = zelk_v4l2_query_menu_iterator_new (dev, cases[c].id);
    /* Each of the three ids is a menu control, so creation must succeed. */
    ZT_CHECK (it != NULL);
    GString *items = g_string_new ("");
    GValue item = G_VALUE_INIT;
    GValue copy = G_VALUE_INIT;
    while (zelk_iterator_next (it, &item) == ZELK_ITERATOR_ITEM) {
      /* A copy answers as the item does, from its own record. */
      g_value_init (&copy, ZELK_V4L2_VALUE_MENU);
      g_value_copy (&item, &copy);
      /* Distinct pointers holding equal bytes show that the copy owns its own querymenu record. */
      ZT_CHECK (zelk_v4l2_value_get_menu (&copy) != zelk_v4l2_value_get_menu (&item));
      ZT_EQ_MEM (zelk_v4l2_value_get_menu (&copy), zelk_v4l2_value_get_menu (&item),
                 sizeof (struct v4l2_querymenu));
      ZT_EQ_INT (zelk_v4l2_value_is_menu (&copy), zelk_v4l2_value_is_menu (&item));
      ZT_EQ_INT (zelk_v4l2_value_is_int_menu (&copy), zelk_v4l2_value_is_int_menu (&item));
      g_value_unset (&copy);

      const struct v4l2_querymenu *m = zelk_v4l2_value_get_menu (&item);
      ZT_EQ_UINT (m->id, cases[c].id);
      /* Each item is exactly one of the two menu kinds. */
      ZT_CHECK (zelk_v4l2_value_is_menu (&item) != zelk_v4l2_value_is_int_menu (&item));
      if (items->len)
        g_string_append_c (items, ',');
      if (zelk_v4l2_value_is_menu (&item))
        g_string_append_printf (items, "MENU %u:%s", m->index, (const char *) m->name);
      else
        g_string_append_printf (items, "INTEGER_MENU %u:%" G_GINT64_FORMAT, m->index, (gint64) m->value);
    }
    ZT_EQ_STR (items->str, cases[c].items);
    /* A finished menu iterator keeps returning END. */
    ZT_EQ_INT (zelk_iterator_next (it, &item), ZELK_ITERATOR_END);
    g_string_free (items, TRUE);
    g_value_unset (&item);
    zelk_iterator_free (it);
  }
  zelk_v4l2_device_unref (dev);
}

static void
test_menu_refusals (void)
{
  ZelkV4l2Dev *dev = open_node (NODE);
  /* Captures the library's log so the exact messages can be compared. */
  zt_debug_begin ();
  /* An id the device lacks; 0x00980999 appears in the log as 9963929, its decimal form. */
  ZT_CHECK (zelk_v4l2_query_menu_iterator_new (dev, 0x00980999) == NULL);
  /* Brightness exists but is a plain integer, which is refused with a debug message rather than an
     error. */
  ZT_CHECK (zelk_v4l2_query_menu_iterator_new (dev, 0x00980900) == NULL);
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "ERROR zelk_v4l2_query_menu_iterator_new: Unable to query control with id 9963929\n"
                  "DEBUG zelk_v4l2_query_menu_iterator_new: Retrieved control is not a menu type\n");
  g_free (log);
  zelk_v4l2_device_unref (dev);
}

/* Every readable control in table order; arrays without a GValue form fail their own step
 * and the walk goes on. Buttons, class entries, write-only and disabled controls are not
 * even asked for. */
static void
test_values_all (void)
{
  ZelkV4l2Dev *dev = open_node (NODE);
  fx_clear_log ();
  /* Class 0 asks for every readable control; all values are read when the iterator is created, not
     while walking. */
  ZelkIterator *it = zelk_v4l2_get_ext_ctrl_iterator_new (dev, 0);
  ZT_CHECK (it != NULL);
  gchar *ids = read_request_ids ();
  /* 12 of the 16 entries: the class entry, the button Reset, Secret (flag 0x40, write-only) and
     Off (flag 1, disabled) are left out of the request. */
  ZT_EQ_STR (ids, "0x00980900,0x00980901,0x00980905,0x00980906,0x00980907,0x00980908,"
                  "0x009a0901,0x009a0902,0x009a0903,0x00980910,0x00980911,0x00980912");
  g_free (ids);
  zt_debug_begin ();
  gchar *walk = walk_values (it);
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (walk, "Brightness=7 Flip=true ERROR ERROR ERROR Contrast=9 Exposure=5000000000 "
                   "Label='sensor' Grid=2x2[1,-2,3,4] Mode=0 Scene=0 Rates=0 END");
  /* One error per unmapped array, raised while walking, which is why the capture spans
     walk_values. */
  ZT_EQ_STR (log, "ERROR zelk_v4l2_v4l2_to_g_type: Unhandled v4l2 type '256'\n"
                  "ERROR zelk_v4l2_v4l2_to_g_type: Unhandled v4l2 type '257'\n"
                  "ERROR zelk_v4l2_v4l2_to_g_type: Unhandled v4l2 type '258'\n");
  g_free (log);
  g_free (walk);
  /* Walking sent no further reads; the single request made at creation is the only one. */
  ZT_EQ_UINT (fx_count_calls (NODE, "VIDIOC_G_EXT_CTRLS"), 1);
  zelk_iterator_free (it);
  zelk_v4l2_device_unref (dev);
}

/* One class: its list, most recently added first. A class the device lacks has nothing. */
static void
test_values_by_class (void)
{
  /* 0x009A0000 selects Exposure, Label and Grid. The full id 0x009A0902 gives the same walk, so
     only the class part of the value counts; 0x009C0000 matches nothing. */
  static const struct {
    guint32 ctrl_class;
    const char *walk;
  } cases[] = {
    { 0x009A0000, "Grid=2x2[1,-2,3,4] Label='sensor' Exposure=5000000000 END" },
    { 0x009A0902, "Grid=2x2[1,-2,3,4] Label='sensor' Exposure=5000000000 END" },
    { 0x009C0000, "END" },
  };
  ZelkV4l2Dev *dev = open_node (NODE);
  for (gsize c = 0; c < G_N_ELEMENTS (cases); c++) {
    ZelkIterator *it = zelk_v4l2_get_ext_ctrl_iterator_new (dev, cases[c].ctrl_class);
    /* A class with no controls still gives an iterator, not NULL. */
    ZT_CHECK (it != NULL);
    gchar *walk = walk_values (it);
    ZT_EQ_STR (walk, cases[c].walk);
    g_free (walk);
    zelk_iterator_free (it);
  }
  zelk_v4l2_device_unref (dev);
}

/* A refused read gives no iterator and frees what it had prepared (checked by the sanitizer
 * and GSlice's debugging runs). */
static void
test_values_read_refused (void)
{
  ZelkV4l2Dev *dev = open_node (NODE);
  /* The read made at creation fails with EIO. */
  fk_inject (NODE, "VIDIOC_G_EXT_CTRLS", 1, EIO);
  zt_debug_begin ();
  /* With that read refused, creation fails as a whole and no iterator is handed out. */
  ZT_CHECK (zelk_v4l2_get_ext_ctrl_iterator_new (dev, 0) == NULL);
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "WARNING zelk_v4l2_get_ext_ctrl_iterator_new: Unable to get controls for iterator\n");
  g_free (log);
  zelk_v4l2_device_unref (dev);
}

static void
test_device_without_controls (void)
{
  ZelkV4l2Dev *dev = open_node (EMPTY);
  GValue item = G_VALUE_INIT;
  /* Subscribe is on, yet with no controls there is nothing to subscribe and the first step already
     ends. */
  ZelkIterator *queries = zelk_v4l2_query_iterator_new (dev, TRUE, FALSE);
  ZT_EQ_INT (zelk_iterator_next (queries, &item), ZELK_ITERATOR_END);
  zelk_iterator_free (queries);
  g_value_unset (&item);
  ZT_EQ_UINT (fx_count_calls (EMPTY, "VIDIOC_SUBSCRIBE_EVENT"), 0);

  /* Even with no controls the value iterator is created and still makes its one read. */
  ZelkIterator *values = zelk_v4l2_get_ext_ctrl_iterator_new (dev, 0);
  ZT_CHECK (values != NULL);
  ZT_EQ_UINT (fx_count_calls (EMPTY, "VIDIOC_G_EXT_CTRLS"), 1);
  gchar *walk = walk_values (values);
  /* An empty walk is just END, with no ERROR steps. */
  ZT_EQ_STR (walk, "END");
  g_free (walk);
  zelk_iterator_free (values);
  zelk_v4l2_device_unref (dev);
}

static void
test_value_types (void)
{
  /* The three value types the iterators hand out, with their registered names. */
  static const struct {
    GType (*get_type) (void);
    const char *name;
  } types[] = {
    { zelk_v4l2_value_query_get_type, "ZelkV4l2Query" },
    { zelk_v4l2_value_menu_get_type, "ZelkV4l2Menu" },
    { zelk_v4l2_value_ext_ctrl_get_type, "ZelkV4l2ExtCtrl" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (types); i++) {
    GType t = types[i].get_type ();
    /* Repeated calls return the same GType, so the type is registered once. */
    ZT_EQ_UINT (t, types[i].get_type ());
    ZT_EQ_STR (g_type_name (t), types[i].name);
    /* Each is registered as its own fundamental type: a plain value type that cannot be
       instantiated, classed or derived. */
    ZT_CHECK (G_TYPE_IS_FUNDAMENTAL (t));
    ZT_CHECK (!G_TYPE_IS_CLASSED (t) && !G_TYPE_IS_DERIVABLE (t) && !G_TYPE_IS_INSTANTIATABLE (t));
    ZT_CHECK (G_TYPE_IS_VALUE_TYPE (t));
    /* A new value holds a zero record. */
    GValue v = G_VALUE_INIT;
    g_value_init (&v, t);
    /* g_value_init already allocates a record, so data[0] points at it before any set, while
       data[1] stays 0. */
    ZT_CHECK (v.data[0].v_pointer != NULL);
    ZT_EQ_INT (v.data[1].v_int, 0);
    g_value_unset (&v);
  }
}

static void
test_query_values (void)
{
  /* Only MENU and INTEGER_MENU count as menu queries; INTEGER and BUTTON do not. */
  static const struct {
    guint32 type;
    gboolean menu;
  } cases[] = {
    { V4L2_CTRL_TYPE_MENU, TRUE },
    { V4L2_CTRL_TYPE_INTEGER_MENU, TRUE },
    { V4L2_CTRL_TYPE_INTEGER, FALSE },
    { V4L2_CTRL_TYPE_BUTTON, FALSE },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (cases); i++) {
    /* Ids step up from 0x00980910 with the case index, so each case has its own record. */
    struct v4l2_query_ext_ctrl q = { .id = 0x00980910 + i, .type = cases[i].type, .maximum = 3 };
    strcpy (q.name, "Query");
    GValue v = G_VALUE_INIT, copy = G_VALUE_INIT;
    g_value_init (&v, ZELK_V4L2_VALUE_QUERY);
    zelk_v4l2_value_set_query (&v, &q);
    /* set_query stores a copy of the record, not the caller's pointer. */
    ZT_CHECK (zelk_v4l2_value_get_query (&v) != &q);
    ZT_EQ_MEM (zelk_v4l2_value_get_query (&v), &q, sizeof q);
    ZT_EQ_INT (zelk_v4l2_value_query_is_menu (&v), cases[i].menu);
    g_value_init (&copy, ZELK_V4L2_VALUE_QUERY);
    g_value_copy (&v, &copy);
    /* The source is unset before the copy is read, so the copy can't share the source's record. */
    g_value_unset (&v);
    ZT_EQ_MEM (zelk_v4l2_value_get_query (&copy), &q, sizeof q);
    ZT_EQ_INT (zelk_v4l2_value_query_is_menu (&copy), cases[i].menu);
    g_value_unset (&copy);
  }
}

/* A copy of a control value owns its own string: freeing either leaves the other whole. */
static void
test_ext_ctrl_values (void)
{
  /* A string control's query record with only id, type and name filled. */
  struct v4l2_query_ext_ctrl q = { .id = 0x009A0902, .type = V4L2_CTRL_TYPE_STRING };
  strcpy (q.name, "Label");
  GValue text = G_VALUE_INIT;
  g_value_init (&text, G_TYPE_STRING);
  g_value_set_string (&text, "sensor");

  GValue v = G_VALUE_INIT, copy = G_VALUE_INIT, out = G_VALUE_INIT;
  g_value_init (&v, ZELK_V4L2_VALUE_EXT_CTRL);
  /* Before anything is set there is no value to hand out. */
  zelk_v4l2_value_ext_ctrl_get_value (&v, &out);
  ZT_CHECK (!G_IS_VALUE (&out));

  /* Setting again replaces the value, of another type too. */
  GValue number = G_VALUE_INIT;
  g_value_init (&number, G_TYPE_INT);
  g_value_set_int (&number, 5);
  zelk_v4l2_value_set_ext_ctrl (&v, &number, &q);
  /* The second set replaces the int 5 with the string; id, name and type come from q. */
  zelk_v4l2_value_set_ext_ctrl (&v, &text, &q);
  /* The source string is dropped right after setting, so the ext-ctrl value has to hold its own
     copy. */
  g_value_unset (&text);
  ZT_EQ_UINT (zelk_v4l2_value_ext_ctrl_get_id (&v), 0x009A0902);
  ZT_EQ_STR (zelk_v4l2_value_ext_ctrl_get_name (&v), "Label");
  ZT_EQ_UINT (zelk_v4l2_value_ext_ctrl_get_ctrl_type (&v), V4L2_CTRL_TYPE_STRING);

  g_value_init (&copy, ZELK_V4L2_VALUE_EXT_CTRL);
  g_value_copy (&v, &copy);
  GValue a = G_VALUE_INIT, b = G_VALUE_INIT;
  zelk_v4l2_value_ext_ctrl_get_value (&v, &a);
  zelk_v4l2_value_ext_ctrl_get_value (&copy, &b);
  ZT_EQ_STR (g_value_get_string (&a), "sensor");
  ZT_EQ_STR (g_value_get_string (&b), "sensor");
  /* Each get_value hands out its own string, one from the value and one from its copy. */
  ZT_CHECK (g_value_get_string (&a) != g_value_get_string (&b));
  g_value_unset (&a);
  g_value_unset (&b);
  /* v is gone before copy is read, so the copy can't depend on v. */
  g_value_unset (&v);
  /* The destination's earlier value is dropped. */
  zelk_v4l2_value_ext_ctrl_get_value (&copy, &number);
  ZT_CHECK (G_VALUE_HOLDS_STRING (&number));
  ZT_EQ_STR (g_value_get_string (&number), "sensor");
  ZT_EQ_STR (zelk_v4l2_value_ext_ctrl_get_name (&copy), "Label");
  g_value_unset (&copy);
  /* The string outlives the copy it came from. */
  ZT_EQ_STR (g_value_get_string (&number), "sensor");
  g_value_unset (&number);
}

static void
test_preconditions (void)
{
  /* Each iterator constructor rejects a NULL device with a GLib critical and returns NULL;
     ZT_GLIB_LOG_IS checks the exact critical text. */
  ZT_CHECK (zelk_v4l2_query_iterator_new (NULL, FALSE, FALSE) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_query_iterator_new: assertion 'dev' failed\n");
  ZT_CHECK (zelk_v4l2_query_menu_iterator_new (NULL, 1) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_query_menu_iterator_new: assertion 'dev' failed\n");
  ZT_CHECK (zelk_v4l2_get_ext_ctrl_iterator_new (NULL, 0) == NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_get_ext_ctrl_iterator_new: assertion 'dev' failed\n");
  /* The free function also refuses NULL. */
  get_ext_ctrl_iterator_free (NULL);
  ZT_GLIB_LOG_IS ("CRITICAL get_ext_ctrl_iterator_free: assertion 'it' failed\n");

  /* Every accessor refuses a value of another type, and NULL. */
  GValue other = G_VALUE_INIT;
  g_value_init (&other, G_TYPE_INT);
  struct v4l2_query_ext_ctrl q = { .id = 1 };
  struct v4l2_querymenu m = { .id = 1 };
/* The three assertion texts differ only in the value type each accessor checks. */
#define QUERY "'G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_QUERY)' failed\n"
#define MENU "'G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_MENU)' failed\n"
#define EXT "'G_VALUE_HOLDS(value, ZELK_V4L2_VALUE_EXT_CTRL)' failed\n"
  /* Each accessor is tried with a GValue of another type and with NULL, and both must be refused
     with the same critical. */
  GValue *targets[] = { &other, NULL };
  for (gsize i = 0; i < G_N_ELEMENTS (targets); i++) {
    GValue *t = targets[i];
    ZT_CHECK (zelk_v4l2_value_get_query (t) == NULL);
    ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_get_query: assertion " QUERY);
    zelk_v4l2_value_set_query (t, &q);
    ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_set_query: assertion " QUERY);
    ZT_CHECK (!zelk_v4l2_value_query_is_menu (t));
    ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_query_is_menu: assertion " QUERY);
    ZT_CHECK (zelk_v4l2_value_get_menu (t) == NULL);
    ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_get_menu: assertion " MENU);
    zelk_v4l2_value_set_menu (t, &m, V4L2_CTRL_TYPE_MENU);
    ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_set_menu: assertion " MENU);
    ZT_CHECK (!zelk_v4l2_value_is_menu (t));
    ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_is_menu: assertion " MENU);
    ZT_CHECK (!zelk_v4l2_value_is_int_menu (t));
    ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_is_int_menu: assertion " MENU);
    zelk_v4l2_value_set_ext_ctrl (t, &other, &q);
    ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_set_ext_ctrl: assertion " EXT);
    /* Refused getters return 0 or NULL. */
    ZT_EQ_UINT (zelk_v4l2_value_ext_ctrl_get_id (t), 0);
    ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_ext_ctrl_get_id: assertion " EXT);
    ZT_CHECK (zelk_v4l2_value_ext_ctrl_get_name (t) == NULL);
    ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_ext_ctrl_get_name: assertion " EXT);
    ZT_EQ_UINT (zelk_v4l2_value_ext_ctrl_get_ctrl_type (t), 0);
    ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_ext_ctrl_get_ctrl_type: assertion " EXT);
    GValue dest = G_VALUE_INIT;
    zelk_v4l2_value_ext_ctrl_get_value (t, &dest);
    ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_ext_ctrl_get_value: assertion " EXT);
    /* A refused get_value leaves dest uninitialised. */
    ZT_CHECK (!G_IS_VALUE (&dest));
  }
  /* None of the refused setters wrote into the int value. */
  ZT_EQ_INT (g_value_get_int (&other), 0);

  /* Missing records and values to set leave the value as it was. */
  GValue v = G_VALUE_INIT;
  g_value_init (&v, ZELK_V4L2_VALUE_QUERY);
  /* A NULL record is refused and the value keeps its zero record, so id reads 0. */
  zelk_v4l2_value_set_query (&v, NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_set_query: assertion 'qry' failed\n");
  ZT_EQ_UINT (zelk_v4l2_value_get_query (&v)->id, 0);
  g_value_unset (&v);
  g_value_init (&v, ZELK_V4L2_VALUE_MENU);
  zelk_v4l2_value_set_menu (&v, NULL, V4L2_CTRL_TYPE_MENU);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_set_menu: assertion 'menu' failed\n");
  /* A menu value that was never set reports neither kind. */
  ZT_CHECK (!zelk_v4l2_value_is_menu (&v));
  g_value_unset (&v);
  g_value_init (&v, ZELK_V4L2_VALUE_EXT_CTRL);
  GValue unset = G_VALUE_INIT;
  /* An uninitialised inner GValue and a NULL one are both refused with the same assertion. */
  zelk_v4l2_value_set_ext_ctrl (&v, &unset, &q);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_set_ext_ctrl: assertion 'G_IS_VALUE(extval)' failed\n");
  zelk_v4l2_value_set_ext_ctrl (&v, NULL, &q);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_set_ext_ctrl: assertion 'G_IS_VALUE(extval)' failed\n");
  /* A missing query record is refused too, so the id stays 0. */
  zelk_v4l2_value_set_ext_ctrl (&v, &other, NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_set_ext_ctrl: assertion 'qry' failed\n");
  ZT_EQ_UINT (zelk_v4l2_value_ext_ctrl_get_id (&v), 0);
  /* get_value needs a destination. */
  zelk_v4l2_value_ext_ctrl_get_value (&v, NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_value_ext_ctrl_get_value: assertion 'dest' failed\n");
  g_value_unset (&v);
  g_value_unset (&other);
}

/* Test list for the runner (suite name, test name, function), closed by an all-NULL entry. */
const ZtCase zt_cases[] = {
  { "V4l2Iterators", "QueryWalk", test_query_walk },
  { "V4l2Iterators", "QuerySubscribe", test_query_subscribe },
  { "V4l2Iterators", "MenuItems", test_menu_items },
  { "V4l2Iterators", "MenuRefusals", test_menu_refusals },
  { "V4l2Iterators", "ValuesAll", test_values_all },
  { "V4l2Iterators", "ValuesByClass", test_values_by_class },
  { "V4l2Iterators", "ValuesReadRefused", test_values_read_refused },
  { "V4l2Iterators", "DeviceWithoutControls", test_device_without_controls },
  { "V4l2Iterators", "ValueTypes", test_value_types },
  { "V4l2Iterators", "QueryValues", test_query_values },
  { "V4l2Iterators", "ExtCtrlValues", test_ext_ctrl_values },
  { "V4l2Iterators", "Preconditions", test_preconditions },
  { NULL, NULL, NULL },
};
