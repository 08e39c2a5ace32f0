/* Control change events as signals of the device: "value-changed", "flags-changed" and
 * "range-changed", each with the control's name as detail ("value-changed::Gain"). The watch
 * runs in the default main context. */
#ifndef ZELK_V4L2_EVENT_LOOP_H
#define ZELK_V4L2_EVENT_LOOP_H

#include <time.h>
#include <linux/videodev2.h>
#include <glib-object.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-v4l2-class.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

/* Starts (or restarts) the watch on the device's descriptor. */
void zelk_v4l2_event_loop_create (ZelkV4l2Dev *dev) ZELK_NOEXCEPT;
/* Removes the watch; no handler runs after it. */
void zelk_v4l2_event_loop_cleanup (ZelkV4l2Dev *dev) ZELK_NOEXCEPT;
/* Creates the three signals for the class (once per process). */
void zelk_v4l2_event_loop_create_signals (ZelkV4l2DevClass *cls) ZELK_NOEXCEPT;
gboolean zelk_v4l2_emit_value_changed_signal (ZelkV4l2Dev *dev,
                                              const struct v4l2_query_ext_ctrl *qctrl,
                                              const GValue *val) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_V4L2_EVENT_LOOP_H */
