// Control change events turned into signals of the device, on a watch in the default main
// context; the cached control records follow the flags and ranges the events report.
#include "v4l2-private.hpp"

#include <cstring>

#include "zelk/zelk-net.h"

ZELK_DEFINE_MODULE_LOGGER(_zelk_v4l2_event_log)
#define event_log(...) ZELK_MODULE_LOG(_zelk_v4l2_event_log, ZELK_DEBUG_WARNING, __VA_ARGS__)
// The helpers of the watch handler log under its name.
#define event_log_as(func, ...) ZELK_MODULE_LOG_AS(_zelk_v4l2_event_log, func, ZELK_DEBUG_WARNING, __VA_ARGS__)

namespace {

enum Signal { SIGNAL_FLAGS, SIGNAL_RANGE, SIGNAL_VALUE, N_SIGNALS };
guint signals[N_SIGNALS];

constexpr GIOCondition kHangUp = GIOCondition(G_IO_HUP | G_IO_ERR | G_IO_NVAL);

GQuark name_detail(const struct v4l2_query_ext_ctrl *qctrl)
{
  return g_quark_from_string(ZelkV4l2Name(qctrl->name).text);
}

// The handler takes no lock: a caller may hold the device mutex while it iterates the
// context. Whether a handler removed the watch is the source's own destroyed state.
bool watch_is(GSource *source)
{
  return !g_source_is_destroyed(source);
}

bool unsigned_type(guint32 type)
{
  switch (type) {
  case V4L2_CTRL_TYPE_BITMASK:
  case V4L2_CTRL_TYPE_U8:
  case V4L2_CTRL_TYPE_U16:
  case V4L2_CTRL_TYPE_U32:
    return true;
  default:
    return false;
  }
}

// The event's range fields are 32 bits wide: the 64-bit range is asked of the driver, and
// only when that fails are the event's fields widened, by the sign the type gives them.
void update_range(ZelkV4l2Dev *dev, struct v4l2_query_ext_ctrl *record, const struct v4l2_event_ctrl &ev)
{
  struct v4l2_query_ext_ctrl q = {};
  q.id = record->id;
  if (zelk_v4l2_query_ext_control(dev, &q, FALSE)) {
    record->minimum = q.minimum;
    record->maximum = q.maximum;
    record->step = q.step;
    record->default_value = q.default_value;
    return;
  }
  auto widen = [&](gint32 v) -> gint64 {
    return unsigned_type(record->type) ? static_cast<gint64>(static_cast<guint32>(v)) : v;
  };
  record->minimum = widen(ev.minimum);
  record->maximum = widen(ev.maximum);
  record->step = static_cast<guint32>(ev.step);
  record->default_value = widen(ev.default_value);
}

// The new value of a control: FALSE when there is none to report.
gboolean event_value(const gchar *func, ZelkV4l2Dev *dev, const struct v4l2_query_ext_ctrl *record,
                     const struct v4l2_event_ctrl &ev, GValue *value)
{
  if (zelk_v4l2_has_payload(record)) {
    if (zelk_v4l2_get_ctrl_to_gvalue(dev, record->id, value))
      return TRUE;
    event_log_as(func, "Failed to retrieve control '%s'", ZelkV4l2Name(record->name).text);
    return FALSE;
  }
  switch (record->type) {
  case V4L2_CTRL_TYPE_INTEGER:
  case V4L2_CTRL_TYPE_MENU:
  case V4L2_CTRL_TYPE_BITMASK:
  case V4L2_CTRL_TYPE_INTEGER_MENU:
    g_value_init(value, G_TYPE_INT);
    g_value_set_int(value, ev.value);
    return TRUE;
  case V4L2_CTRL_TYPE_BOOLEAN:
    g_value_init(value, G_TYPE_BOOLEAN);
    g_value_set_boolean(value, ev.value != 0);
    return TRUE;
  case V4L2_CTRL_TYPE_INTEGER64:
    g_value_init(value, G_TYPE_INT64);
    g_value_set_int64(value, ev.value64);
    return TRUE;
  case V4L2_CTRL_TYPE_BUTTON:
    return FALSE;
  default:
    event_log_as(func, "Got ctrl change event for unhandled simple control '%s'", ZelkV4l2Name(record->name).text);
    return FALSE;
  }
}

// One control event. FALSE when a handler removed the watch: nothing more is dispatched.
bool dispatch(const gchar *func, ZelkV4l2Dev *dev, GSource *source, const struct v4l2_event &event)
{
  const struct v4l2_query_ext_ctrl *found = nullptr;
  if (!zelk_v4l2_lookup_qctrl_by_id(dev, event.id, &found)) {
    event_log_as(func, "Control struct not available for id %d", static_cast<gint>(event.id));
    return true;
  }
  // The cached records are the device's; only this handler rewrites them.
  auto *record = const_cast<struct v4l2_query_ext_ctrl *>(found);
  const struct v4l2_event_ctrl &ev = event.u.ctrl;
  record->flags = ev.flags;
  if (ev.changes & V4L2_EVENT_CTRL_CH_RANGE)
    update_range(dev, record, ev);

  const GQuark detail = name_detail(record);
  if (ev.changes & V4L2_EVENT_CTRL_CH_FLAGS) {
    g_signal_emit(dev, signals[SIGNAL_FLAGS], detail, record);
    if (!watch_is(source))
      return false;
  }
  if (ev.changes & V4L2_EVENT_CTRL_CH_RANGE) {
    g_signal_emit(dev, signals[SIGNAL_RANGE], detail, record);
    if (!watch_is(source))
      return false;
  }
  if (ev.changes & V4L2_EVENT_CTRL_CH_VALUE) {
    GValue value = G_VALUE_INIT;
    if (event_value(func, dev, record, ev, &value)) {
      g_signal_emit(dev, signals[SIGNAL_VALUE], detail, record, &value);
      g_value_unset(&value);
    }
  }
  return watch_is(source);
}

gboolean event_received(GIOChannel *, GIOCondition condition, gpointer data)
{
  auto *dev = static_cast<ZelkV4l2Dev *>(data);
  // The watch being dispatched: GLib holds it for the whole call.
  GSource *source = g_main_current_source();
  if (condition & kHangUp) {
    event_log("Device '%s' stopped answering, its event watch is removed", dev->device_path);
    // Forget the id only while it is still this watch's; one that a removal took meanwhile is
    // destroyed by that removal.
    const auto id = static_cast<gint>(g_source_get_id(source));
    auto *slot = reinterpret_cast<gint *>(&dev->event_source);
    if (g_atomic_int_compare_and_exchange(slot, id, 0))
      return G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;
  }
  // A handler may drop the last reference of its own.
  g_object_ref(dev);
  bool watching = true;
  for (;;) {
    struct v4l2_event event = {};
    if (!zelk_v4l2_get_event(dev, &event))
      break;
    if (event.sequence != dev->event_sequence)
      event_log("Lost events between %d and %d", static_cast<gint>(dev->event_sequence),
                static_cast<gint>(event.sequence));
    dev->event_sequence = event.sequence + 1;
    if (event.type == V4L2_EVENT_CTRL && !dispatch(G_STRFUNC, dev, source, event)) {
      watching = false;
      break;
    }
    // On a blocking descriptor a further dequeue would wait for the next event.
    if (event.pending == 0)
      break;
  }
  g_object_unref(dev);
  // A watch that a handler removed is already destroyed; returning keeps nothing alive.
  return watching ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Under the device mutex; the id is exchanged atomically, as the handler may forget it at
// the same time.
void remove_watch(ZelkV4l2Dev *dev)
{
  auto *slot = reinterpret_cast<gint *>(&dev->event_source);
  const auto id = static_cast<guint>(g_atomic_int_exchange(slot, 0));
  if (id != 0)
    g_source_remove(id);
  dev->event_sequence = 0;
}

}  // namespace

void zelk_v4l2_event_loop_create(ZelkV4l2Dev *dev) noexcept
{
  g_return_if_fail(dev);
  g_mutex_lock(&dev->lock);
  remove_watch(dev);
  GIOChannel *channel = g_io_channel_unix_new(static_cast<gint>(dev->fd));
  const guint id = g_io_add_watch(channel, GIOCondition(G_IO_PRI | kHangUp), event_received, dev);
  g_atomic_int_set(reinterpret_cast<gint *>(&dev->event_source), static_cast<gint>(id));
  g_io_channel_unref(channel);
  g_mutex_unlock(&dev->lock);
}

void zelk_v4l2_event_loop_cleanup(ZelkV4l2Dev *dev) noexcept
{
  g_return_if_fail(dev);
  g_mutex_lock(&dev->lock);
  remove_watch(dev);
  g_mutex_unlock(&dev->lock);
}

void zelk_v4l2_event_loop_create_signals(ZelkV4l2DevClass *cls) noexcept
{
  g_return_if_fail(cls);
  static gsize created;
  if (!g_once_init_enter(&created))
    return;
  const GType type = G_TYPE_FROM_CLASS(cls);
  const GSignalFlags flags = GSignalFlags(G_SIGNAL_RUN_LAST | G_SIGNAL_DETAILED);
  signals[SIGNAL_FLAGS] =
      g_signal_new("flags-changed", type, flags, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_POINTER);
  signals[SIGNAL_RANGE] =
      g_signal_new("range-changed", type, flags, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 1, G_TYPE_POINTER);
  signals[SIGNAL_VALUE] = g_signal_new("value-changed", type, flags, 0, nullptr, nullptr, nullptr, G_TYPE_NONE, 2,
                                       G_TYPE_POINTER, G_TYPE_VALUE);
  g_once_init_leave(&created, 1);
}

gboolean zelk_v4l2_emit_value_changed_signal(ZelkV4l2Dev *dev, const struct v4l2_query_ext_ctrl *qctrl,
                                             const GValue *val) noexcept
{
  g_return_val_if_fail(dev && qctrl && val, FALSE);
  g_signal_emit(dev, signals[SIGNAL_VALUE], name_detail(qctrl), qctrl, val);
  return TRUE;
}
