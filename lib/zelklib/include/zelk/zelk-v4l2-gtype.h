/* Controls as GValues: the GType of a control, conversions between a GValue and an
 * extended-control entry, one-call reads and writes, and the legacy single-control requests. */
#ifndef ZELK_V4L2_GTYPE_H
#define ZELK_V4L2_GTYPE_H

#include <time.h>
#include <linux/videodev2.h>
#include <glib-object.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-memory.h>
#include <zelk/zelk-v4l2-class.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

/* G_TYPE_INT, G_TYPE_BOOLEAN, G_TYPE_INT64, G_TYPE_STRING or ZELK_TYPE_ARRAY (integer array
 * controls); G_TYPE_INVALID for the other types. */
GType zelk_v4l2_v4l2_to_g_type (const struct v4l2_query_ext_ctrl *qctrl) ZELK_NOEXCEPT;

/* Fills the entry from the value, copying strings and arrays into the entry's buffer. */
gboolean zelk_v4l2_set_v4l2extctrl_from_gvalue (ZelkV4l2Dev *dev, struct v4l2_ext_control *extctrl,
                                                const GValue *val) ZELK_NOEXCEPT;
/* Sets the value from the entry; `take` moves the entry's payload into the value. */
gboolean zelk_v4l2_set_gvalue_from_v4l2extctrl (ZelkV4l2Dev *dev, GValue *val,
                                                struct v4l2_ext_control *extctrl,
                                                gboolean take) ZELK_NOEXCEPT;

gboolean zelk_v4l2_get_ctrl_to_gvalue (ZelkV4l2Dev *dev, guint32 id, GValue *val) ZELK_NOEXCEPT;
gboolean zelk_v4l2_set_ctrl_from_gvalue (ZelkV4l2Dev *dev, guint32 id,
                                         const GValue *val) ZELK_NOEXCEPT;
/* Writes the control, then puts the value the driver settled on into `val`. */
gboolean zelk_v4l2_set_ctrl_from_gvalue_and_update (ZelkV4l2Dev *dev, guint32 id,
                                                    GValue *val) ZELK_NOEXCEPT;

/* The notify of payload memory handed to an array: frees it as a slice of the memory's size. */
void free_exctrl_mem (gpointer data, ZelkMemory *mem) ZELK_NOEXCEPT;

/* The legacy single-control requests. */
gboolean zelk_v4l2_queryControl (ZelkV4l2Dev *dev, guint32 id,
                                 struct v4l2_queryctrl *qctrl) ZELK_NOEXCEPT;
gboolean zelk_v4l2_getControl (ZelkV4l2Dev *dev, guint32 id, gint32 *control_value) ZELK_NOEXCEPT;
gboolean zelk_v4l2_setControl (ZelkV4l2Dev *dev, guint32 id, gint32 value) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_V4L2_GTYPE_H */
