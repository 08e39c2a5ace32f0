/* Control events as signals, dispatched from the default main context on a fake node. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <zelk/zelk-core.h>
#include <zelk/zelk-v4l2.h>

#include <fake_kernel.h>

#include "fixture.h"
#include "ztest.h"

/* The only node kControls describes; every update and injection targets it. */
#define NODE "/dev/video0"
/* Ids of the kControls entries, named after them. */
#define ID_GAIN 0x00980900
#define ID_ENABLE 0x00980901
#define ID_BUTTON 0x00980902
#define ID_MASK 0x00980903
#define ID_EXPOSURE 0x009A0901
#define ID_ARRAY 0x009A0903

/* Seven controls: Mask's maximum is 0xFFFFFFFF, Exposure's exceeds 32 bits and Array carries four
   4-byte elements; the last entry is the one hide_last keeps out of the device's table. */
static const char *const kControls =
    "{\"devices\": [{\"path\": \"" NODE "\", \"controls\": ["
    "{\"id\": \"0x00980900\", \"type\": 1, \"name\": \"Gain\", \"max\": 100},"
    "{\"id\": \"0x00980901\", \"type\": 2, \"name\": \"Enable\", \"max\": 1},"
    "{\"id\": \"0x00980902\", \"type\": 4, \"name\": \"Button\"},"
    "{\"id\": \"0x00980903\", \"type\": 8, \"name\": \"Mask\", \"max\": \"0xFFFFFFFF\"},"
    "{\"id\": \"0x009A0901\", \"type\": 5, \"name\": \"Exposure\", \"max\": 10000000000},"
    "{\"id\": \"0x009A0903\", \"type\": 1, \"name\": \"Array\", \"flags\": 256, \"elem_size\": 4,"
    " \"elems\": 4, \"dims\": [4], \"max\": 9},"
    "{\"id\": \"0x009A0001\", \"type\": 6, \"name\": \"Camera Controls\"}"
    "]}]}";

/* What the handlers saw, one line each. */
typedef struct {
  /* One line per handler call, in call order. */
  GString *seen;
  /* Set to NULL once a handler has dropped the device, so finish does not unref it a second time. */
  ZelkV4l2Dev *dev;
  /* One-shot: cleared on first use so only one handler call drops the reference. */
  gboolean unref_in_handler;
  /* When set, every value handler call removes the device's event watch. */
  gboolean cleanup_in_handler;
} Record;

/* Appends a line such as "value Gain gint 5": control name, GType name of the value and its
   contents. */
static void
on_value (ZelkV4l2Dev *dev, gpointer qctrl, GValue *value, gpointer data)
{
  Record *r = data;
  const struct v4l2_query_ext_ctrl *q = qctrl;
  gchar *text = g_strdup_value_contents (value);
  g_string_append_printf (r->seen, "value %s %s %s\n", q->name, G_VALUE_TYPE_NAME (value), text);
  g_free (text);
  /* Runs after the line is recorded, so the event that triggers it is still seen. */
  if (r->cleanup_in_handler)
    zelk_v4l2_event_loop_cleanup (dev);
  if (r->unref_in_handler) {
    r->unref_in_handler = FALSE;
    zelk_v4l2_device_unref (dev);
    r->dev = NULL;
  }
}

/* Appends a line such as "flags Mask 0x2". */
static void
on_flags (ZelkV4l2Dev *dev, gpointer qctrl, gpointer data)
{
  (void) dev;
  const struct v4l2_query_ext_ctrl *q = qctrl;
  g_string_append_printf (((Record *) data)->seen, "flags %s 0x%x\n", q->name, q->flags);
}

/* Casts each field to a 64-bit type so the fixed formats match, e.g. "range Gain [-5,50] step 5
   default -1". */
static void
on_range (ZelkV4l2Dev *dev, gpointer qctrl, gpointer data)
{
  (void) dev;
  const struct v4l2_query_ext_ctrl *q = qctrl;
  g_string_append_printf (((Record *) data)->seen,
                          "range %s [%" G_GINT64_FORMAT ",%" G_GINT64_FORMAT "] step %" G_GUINT64_FORMAT
                          " default %" G_GINT64_FORMAT "\n",
                          q->name, (gint64) q->minimum, (gint64) q->maximum, (guint64) q->step,
                          (gint64) q->default_value);
}

/* hide_last: the device object's table misses the driver's last control ("Camera Controls"),
 * whose events still arrive. */
static Record *
watch_full (gboolean hide_last)
{
  fx_reset ();
  fx_load (kControls);
  /* Injecting EIO into VIDIOC_QUERY_EXT_CTRL before fx_open loads the controls is what leaves the
     last control out of the table. */
  if (hide_last)
    fk_inject (NODE, "VIDIOC_QUERY_EXT_CTRL", 7, EIO);
  Record *r = g_new0 (Record, 1);
  r->seen = g_string_new ("");
  r->dev = fx_open (NODE);
  /* Handlers are connected before subscribing and adding the watch, so no event goes unrecorded. */
  g_signal_connect (r->dev, "value-changed", G_CALLBACK (on_value), r);
  g_signal_connect (r->dev, "flags-changed", G_CALLBACK (on_flags), r);
  g_signal_connect (r->dev, "range-changed", G_CALLBACK (on_range), r);
  /* Events are subscribed before the watch is added to the default main context. */
  zelk_v4l2_subscribe_ctrl_events (r->dev, FALSE);
  zelk_v4l2_event_loop_create (r->dev);
  return r;
}

static Record *
watch (void)
{
  return watch_full (FALSE);
}

static void
update (const char *json)
{
  /* Changes the fake driver's state; a non-zero result fails the test. */
  ZT_EQ_INT (fk_device_update (NODE, json), 0);
}

/* Runs the default main context until nothing is pending any more. */
static void
dispatch_all (void)
{
  /* A fixed 200 ms window (200000 µs); an iteration with nothing ready sleeps 1 ms instead of
     spinning. */
  gint64 until = g_get_monotonic_time () + 200000;
  while (g_get_monotonic_time () < until)
    if (!g_main_context_iteration (NULL, FALSE))
      g_usleep (1000);
}

/* Dispatches until a handler has seen `what`, at most `timeout_us`; the microseconds it took. */
static gint64
dispatch_until_seen (Record *r, const char *what, gint64 timeout_us)
{
  const gint64 start = g_get_monotonic_time ();
  /* Stops early once what appears in the record. */
  while (g_get_monotonic_time () - start < timeout_us && !strstr (r->seen->str, what))
    if (!g_main_context_iteration (NULL, FALSE))
      g_usleep (1000);
  /* Elapsed time even on timeout, so callers compare it to a bound below timeout_us. */
  return g_get_monotonic_time () - start;
}

static gchar *
finish (Record *r)
{
  /* dev is NULL when a handler already dropped the device. */
  if (r->dev)
    zelk_v4l2_device_unref (r->dev);
  /* The text goes to the caller, who frees it; the record itself is freed here. */
  gchar *seen = g_string_free (r->seen, FALSE);
  g_free (r);
  return seen;
}

static void
test_three_changes_in_one_wake_up (void)
{
  Record *r = watch ();
  /* Clears the call log so only this dispatch's dequeues are counted. */
  fx_clear_log ();
  update ("{\"controls\": {\"0x00980900\": 5, \"0x00980901\": 1, \"0x009A0901\": 5000000000}}");
  dispatch_all ();
  /* One dequeue per event: the last one said nothing was pending. */
  ZT_EQ_UINT (fx_count_calls (NODE, "VIDIOC_DQEVENT"), 3);
  gchar *seen = finish (r);
  /* Events keep the update's order; Exposure arrives as gint64 because 5000000000 needs 64 bits. */
  ZT_EQ_STR (seen, "value Gain gint 5\n"
                   "value Enable gboolean TRUE\n"
                   "value Exposure gint64 5000000000\n");
  g_free (seen);
}

static void
test_lost_events (void)
{
  Record *r = watch ();
  /* One at a time: the kernel keeps one queued event per control. */
  update ("{\"controls\": {\"0x00980900\": 1}}");
  dispatch_all ();
  update ("{\"controls\": {\"0x00980900\": 2}}");
  dispatch_all ();
  update ("{\"controls\": {\"0x00980900\": 3}}");
  dispatch_all ();
  /* Capture starts after the three plain events so the log holds only the gap's warning. */
  zt_debug_begin ();
  /* skip 2 puts this event's sequence two past the expected one: after three events the watch
     expects 3 and gets 5, hence the warning. */
  update ("{\"events\": [{\"id\": \"0x00980900\", \"changes\": 1, \"value\": 9, \"skip\": 2}]}");
  dispatch_all ();
  /* After the gap dispatch goes on as before, with no further warning. */
  update ("{\"controls\": {\"0x00980900\": 4}}");
  dispatch_all ();
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "WARNING event_received: Lost events between 3 and 5\n");
  g_free (log);
  gchar *seen = finish (r);
  ZT_EQ_STR (seen, "value Gain gint 1\nvalue Gain gint 2\nvalue Gain gint 3\n"
                   "value Gain gint 9\nvalue Gain gint 4\n");
  g_free (seen);
}

/* The cached record holds the new 64-bit range before "range-changed" runs; other events
 * leave the range alone. */
static void
test_ranges (void)
{
  Record *r = watch ();
  /* Raising the minimum to 10 makes the driver move Exposure's value, so a value event follows the
     range event. */
  update ("{\"ranges\": {\"0x009A0901\": {\"min\": 10, \"max\": 20000000000, \"step\": 10,"
          " \"default\": 6000000000}}}");
  update ("{\"flags\": {\"0x00980903\": 2}}");
  dispatch_all ();
  const struct v4l2_query_ext_ctrl *mask = NULL;
  ZT_CHECK (zelk_v4l2_lookup_qctrl_by_id (r->dev, ID_MASK, &mask));
  /* Still 4294967295 as a 64-bit number after the flags event. */
  ZT_EQ_INT (mask->maximum, 0xFFFFFFFFLL);
  ZT_EQ_UINT (mask->flags, 2);

  /* When the driver cannot be asked, the event's 32-bit fields are widened by the type:
   * both events' queries fail. */
  fk_inject_run (NODE, "VIDIOC_QUERY_EXT_CTRL", 1, 2, EIO);
  /* Mask's 32-bit fields are taken unsigned, so maximum -1 becomes 4294967295 and default -2
     becomes 4294967294; the Gain event after it stays signed, giving [-5,50] default -1. */
  update ("{\"events\": [{\"id\": \"0x00980903\", \"changes\": 4, \"minimum\": 0,"
          " \"maximum\": -1, \"step\": 0, \"default_value\": -2}]}");
  update ("{\"events\": [{\"id\": \"0x00980900\", \"changes\": 4, \"minimum\": -5,"
          " \"maximum\": 50, \"step\": 5, \"default_value\": -1}]}");
  dispatch_all ();
  gchar *seen = finish (r);
  /* The driver moved the value into the new range. */
  ZT_EQ_STR (seen, "range Exposure [10,20000000000] step 10 default 6000000000\n"
                   "value Exposure gint64 10\n"
                   "flags Mask 0x2\n"
                   "range Mask [0,4294967295] step 0 default 4294967294\n"
                   "range Gain [-5,50] step 5 default -1\n");
  g_free (seen);
}

/* One event with every change: flags, then range, then value. */
static void
test_handler_order (void)
{
  Record *r = watch ();
  /* changes 7 asks for all three kinds; the range line carries Gain's unchanged range from
     kControls. */
  update ("{\"events\": [{\"id\": \"0x00980900\", \"changes\": 7, \"value\": 8, \"flags\": 4}]}");
  dispatch_all ();
  gchar *seen = finish (r);
  ZT_EQ_STR (seen, "flags Gain 0x4\nrange Gain [0,100] step 1 default 0\nvalue Gain gint 8\n");
  g_free (seen);
}

static void
test_detail_and_button (void)
{
  Record *r = watch ();
  GString *gain_only = g_string_new ("");
  /* A second record with no device and both flags off, so on_value only records. */
  Record detail = { gain_only, NULL, FALSE, FALSE };
  /* The detail limits this handler to the control named Gain. */
  g_signal_connect (r->dev, "value-changed::Gain", G_CALLBACK (on_value), &detail);
  update ("{\"controls\": {\"0x00980900\": 7, \"0x00980901\": 1}}");
  /* A button event brings no value signal to either record. */
  update ("{\"events\": [{\"id\": \"0x00980902\", \"changes\": 1, \"value\": 1}]}");
  dispatch_all ();
  /* Only Gain reached the detailed handler; Enable did not. */
  ZT_EQ_STR (gain_only->str, "value Gain gint 7\n");
  g_string_free (gain_only, TRUE);
  gchar *seen = finish (r);
  ZT_EQ_STR (seen, "value Gain gint 7\nvalue Enable gboolean TRUE\n");
  g_free (seen);
}

static void
test_payload_value (void)
{
  Record *r = watch ();
  /* The four bytes of the string fill the Array control's payload. */
  update ("{\"controls\": {\"0x009A0903\": \"\\u0001\\u0000\\u0000\\u0000\"}}");
  dispatch_all ();
  gchar *seen = finish (r);
  /* Only the value type is checked, not the contents. */
  ZT_CONTAINS (seen, "value Array ZelkArray ");
  g_free (seen);
}

static void
test_unknown_control (void)
{
  Record *r = watch ();
  /* A control the table does not describe. */
  const struct v4l2_query_ext_ctrl *gain = NULL;
  ZT_CHECK (zelk_v4l2_lookup_qctrl_by_id (r->dev, ID_GAIN, &gain));
  zt_debug_begin ();
  /* An event for id 0, which no control has: it must pass without any warning. */
  update ("{\"events\": [{\"type\": 5, \"id\": 0}]}");
  dispatch_all ();
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "");
  g_free (log);
  g_free (finish (r));
}

static void
test_cleanup_stops_handlers (void)
{
  Record *r = watch ();
  /* With the watch removed the update stays queued and no handler runs. */
  zelk_v4l2_event_loop_cleanup (r->dev);
  update ("{\"controls\": {\"0x00980900\": 5}}");
  dispatch_all ();
  ZT_EQ_STR (r->seen->str, "");

  /* A handler that removes the watch: nothing is dispatched after it. */
  zelk_v4l2_event_loop_create (r->dev);
  /* A new watch delivers the event that was queued while there was none. */
  dispatch_all ();
  ZT_EQ_STR (r->seen->str, "value Gain gint 5\n");
  /* The handler removes the watch while the Gain event is handled, so Enable from the same update
     never arrives. */
  r->cleanup_in_handler = TRUE;
  update ("{\"controls\": {\"0x00980900\": 6, \"0x00980901\": 1}}");
  dispatch_all ();
  gchar *seen = finish (r);
  ZT_EQ_STR (seen, "value Gain gint 5\nvalue Gain gint 6\n");
  g_free (seen);
}

/* A handler may drop the device's last reference: the device lives until the events of this
 * wake-up are dispatched, then goes with its watch and descriptor. */
static void
test_handler_drops_the_device (void)
{
  Record *r = watch ();
  /* The first value handler drops the test's reference. */
  r->unref_in_handler = TRUE;
  update ("{\"controls\": {\"0x00980900\": 5, \"0x00980901\": 1}}");
  /* Enable, from the same wake-up, is still dispatched after the device's last reference went. */
  dispatch_all ();
  ZT_CHECK (r->dev == NULL);
  /* The descriptor was closed exactly once. */
  ZT_EQ_UINT (fx_count_calls (NODE, "close"), 1);
  /* With device and watch gone, nothing handles this change. */
  update ("{\"controls\": {\"0x00980900\": 6}}");
  dispatch_all ();
  gchar *seen = finish (r);
  ZT_EQ_STR (seen, "value Gain gint 5\nvalue Enable gboolean TRUE\n");
  g_free (seen);
}

static void
test_emit_and_preconditions (void)
{
  Record *r = watch ();
  const struct v4l2_query_ext_ctrl *gain = NULL;
  ZT_CHECK (zelk_v4l2_lookup_qctrl_by_id (r->dev, ID_GAIN, &gain));
  GValue v = G_VALUE_INIT;
  g_value_init (&v, G_TYPE_INT);
  g_value_set_int (&v, 77);
  /* A direct emit runs the same handler, so the record gets "value Gain gint 77". */
  ZT_CHECK (zelk_v4l2_emit_value_changed_signal (r->dev, gain, &v));
  /* A NULL query record makes it return FALSE with a CRITICAL. */
  ZT_CHECK (!zelk_v4l2_emit_value_changed_signal (r->dev, NULL, &v));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_emit_value_changed_signal: assertion 'dev && qctrl && val' failed\n");
  zelk_v4l2_event_loop_create (NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_event_loop_create: assertion 'dev' failed\n");
  zelk_v4l2_event_loop_cleanup (NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_event_loop_cleanup: assertion 'dev' failed\n");
  zelk_v4l2_event_loop_create_signals (NULL);
  ZT_GLIB_LOG_IS ("CRITICAL zelk_v4l2_event_loop_create_signals: assertion 'cls' failed\n");

  GSignalQuery query;
  /* value-changed is run-last and detailed by control name, as the ::Gain handler shows, takes two
     parameters and returns nothing. */
  g_signal_query (g_signal_lookup ("value-changed", ZELK_TYPE_V4L2_DEV), &query);
  ZT_EQ_UINT (query.signal_flags & (G_SIGNAL_RUN_LAST | G_SIGNAL_DETAILED),
              G_SIGNAL_RUN_LAST | G_SIGNAL_DETAILED);
  ZT_EQ_UINT (query.n_params, 2);
  ZT_EQ_UINT (query.return_type, G_TYPE_NONE);
  g_value_unset (&v);
  gchar *seen = finish (r);
  ZT_EQ_STR (seen, "value Gain gint 77\n");
  g_free (seen);
}

/* A node that hangs up ends its watch with one warning; the main context does not spin. */
static void
test_hang_up (void)
{
  Record *r = watch ();
  zt_debug_begin ();
  /* After the hang-up the watch is removed with a single warning. */
  update ("{\"hangup\": true}");
  dispatch_all ();
  gchar *log = zt_debug_end ();
  ZT_EQ_STR (log, "WARNING event_received: Device '" NODE "' stopped answering, its event watch is "
                  "removed\n");
  g_free (log);
  /* Nothing is left ready, so the context is not woken again and again. */
  ZT_CHECK (!g_main_context_pending (NULL));
  /* The node answers again, but without a watch the next change stays queued. */
  update ("{\"hangup\": false}");
  update ("{\"controls\": {\"0x00980900\": 5}}");
  dispatch_all ();
  ZT_EQ_STR (r->seen->str, "");
  /* A new watch delivers the queued Gain event. */
  zelk_v4l2_event_loop_create (r->dev);
  dispatch_all ();
  gchar *seen = finish (r);
  ZT_EQ_STR (seen, "value Gain gint 5\n");
  g_free (seen);
}

/* On a blocking descriptor the watch stops at the last pending event instead of waiting in
 * another dequeue. */
static void
test_blocking_descriptor (void)
{
  fx_reset ();
  fx_load (kControls);
  Record *r = g_new0 (Record, 1);
  r->seen = g_string_new ("");
  /* Opened without O_NONBLOCK, so a dequeue with nothing pending would wait. */
  r->dev = zelk_v4l2_create_device ((guint) open (NODE, O_RDWR), NODE);
  g_signal_connect (r->dev, "value-changed", G_CALLBACK (on_value), r);
  zelk_v4l2_subscribe_ctrl_events (r->dev, FALSE);
  zelk_v4l2_event_loop_create (r->dev);
  update ("{\"controls\": {\"0x00980900\": 5, \"0x00980901\": 1}}");
  /* Both events must arrive well within the 3 s budget, in under 1 s. */
  ZT_CHECK (dispatch_until_seen (r, "Enable", 3000000) < 1000000);
  gchar *seen = finish (r);
  ZT_EQ_STR (seen, "value Gain gint 5\nvalue Enable gboolean TRUE\n");
  g_free (seen);
}

/* In a child, since a handler that waited on the mutex would wait for good: 0 when the caller
 * that holds the device's lock while it iterates the context got its signal. */
static int
iterate_holding_the_lock (gpointer unused)
{
  (void) unused;
  /* This process holds the device lock while iterating; a handler that took the lock would never
     return, hence the child. */
  Record *r = watch ();
  zelk_v4l2_lock (r->dev);
  update ("{\"controls\": {\"0x00980900\": 5}}");
  dispatch_until_seen (r, "Gain", 1000000);
  zelk_v4l2_unlock (r->dev);
  gchar *seen = finish (r);
  /* 0 only when exactly the one Gain event was seen. */
  const int status = g_strcmp0 (seen, "value Gain gint 5\n") == 0 ? 0 : 1;
  g_free (seen);
  return status;
}

/* Shared with the holder thread: lock and cond guard holding, which tells the test that the device
   lock is taken. */
typedef struct {
  ZelkV4l2Dev *dev;
  GMutex lock;
  GCond cond;
  gboolean holding;
} Holder;

/* Takes the device lock first, then reports it, then keeps it for 2 s. */
static gpointer
hold_the_lock (gpointer data)
{
  Holder *h = data;
  zelk_v4l2_lock (h->dev);
  g_mutex_lock (&h->lock);
  h->holding = TRUE;
  g_cond_signal (&h->cond);
  g_mutex_unlock (&h->lock);
  g_usleep (2 * G_USEC_PER_SEC);
  zelk_v4l2_unlock (h->dev);
  return NULL;
}

/* The device's mutex belongs to the callers' own request sequences: events are dispatched
 * whoever holds it, on this thread or another. */
static void
test_dispatch_while_the_lock_is_held (void)
{
  /* The same-thread case runs in a child with a 5000 limit and must end with status 0. */
  ZT_EQ_INT (zt_run_in_child (iterate_holding_the_lock, NULL, 5000), 0);

  Record *r = watch ();
  Holder h = { r->dev, { 0 }, { 0 }, FALSE };
  g_mutex_init (&h.lock);
  g_cond_init (&h.cond);
  GThread *thread = g_thread_new ("holder", hold_the_lock, &h);
  /* Waits until the other thread holds the device lock, so the update is dispatched while it is
     held. */
  g_mutex_lock (&h.lock);
  while (!h.holding)
    g_cond_wait (&h.cond, &h.lock);
  g_mutex_unlock (&h.lock);
  update ("{\"controls\": {\"0x00980900\": 6}}");
  const gint64 took = dispatch_until_seen (r, "Gain", 3 * G_USEC_PER_SEC);
  /* The event must arrive within half a second although the holder keeps the lock for 2 s. */
  ZT_CHECK (took < G_USEC_PER_SEC / 2);
  /* Joined before finish, so the lock is released before the device goes. */
  g_thread_join (thread);
  g_mutex_clear (&h.lock);
  g_cond_clear (&h.cond);
  gchar *seen = finish (r);
  ZT_EQ_STR (seen, "value Gain gint 6\n");
  g_free (seen);
}

/* Every line of the event watch names its handler, also those of the steps it takes for
 * one event. */
static void
test_function_names (void)
{
  /* Each row: a fake-driver update, an optional request to fail once, whether to hide the last
     control, and the warning expected. */
  static const struct {
    const char *update;
    const char *inject; /* a request that fails once with EIO, or NULL */
    gboolean hide_last;
    const char *message;
  } rows[] = {
    { "{\"events\": [{\"id\": \"0x00980900\", \"changes\": 1, \"value\": 9, \"skip\": 2}]}", NULL, FALSE,
      "Lost events between 0 and 2" },
    { "{\"events\": [{\"id\": \"0x009A0001\", \"changes\": 1, \"value\": 1}]}", NULL, TRUE,
      "Control struct not available for id 10092545" },
    { "{\"controls\": {\"0x009A0903\": \"\\u0001\\u0000\\u0000\\u0000\"}}", "VIDIOC_G_EXT_CTRLS", FALSE,
      "Failed to retrieve control 'Array'" },
    { "{\"events\": [{\"id\": \"0x009A0001\", \"changes\": 1, \"value\": 1}]}", NULL, FALSE,
      "Got ctrl change event for unhandled simple control 'Camera Controls'" },
    { "{\"hangup\": true}", NULL, FALSE, "Device '" NODE "' stopped answering, its event watch is removed" },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
    /* Each row starts from a fresh fixture. */
    Record *r = watch_full (rows[i].hide_last);
    /* Injected after opening, so the one failure lands on a request made while dispatching. */
    if (rows[i].inject)
      fk_inject (NODE, rows[i].inject, 1, EIO);
    zt_debug_begin ();
    update (rows[i].update);
    dispatch_all ();
    gchar *log = zt_debug_end ();
    /* Every row expects the same function name, event_received; ids print in decimal, 0x009A0001
       as 10092545. */
    gchar *expected = g_strdup_printf ("WARNING event_received: %s\n", rows[i].message);
    ZT_EQ_STR (log, expected);
    g_free (expected);
    g_free (log);
    g_free (finish (r));
  }
}

/* The all-NULL row ends the list of cases. */
const ZtCase zt_cases[] = {
  { "V4l2Events", "ThreeChangesInOneWakeUp", test_three_changes_in_one_wake_up },
  { "V4l2Events", "LostEvents", test_lost_events },
  { "V4l2Events", "Ranges", test_ranges },
  { "V4l2Events", "HandlerOrder", test_handler_order },
  { "V4l2Events", "DetailAndButton", test_detail_and_button },
  { "V4l2Events", "PayloadValue", test_payload_value },
  { "V4l2Events", "UnknownControl", test_unknown_control },
  { "V4l2Events", "CleanupStopsHandlers", test_cleanup_stops_handlers },
  { "V4l2Events", "HandlerDropsTheDevice", test_handler_drops_the_device },
  { "V4l2Events", "EmitAndPreconditions", test_emit_and_preconditions },
  { "V4l2Events", "HangUp", test_hang_up },
  { "V4l2Events", "BlockingDescriptor", test_blocking_descriptor },
  { "V4l2Events", "DispatchWhileTheLockIsHeld", test_dispatch_while_the_lock_is_held },
  { "V4l2Events", "FunctionNames", test_function_names },
  { NULL, NULL, NULL },
};
