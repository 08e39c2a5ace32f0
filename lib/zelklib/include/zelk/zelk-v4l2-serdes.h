/* One-line texts of V4L2 formats, control queries, menus, values and control events, and
 * the text-to-value parser of extended controls. Every returned text is new and freed with
 * g_free, except the static type names of zelk_v4l2_serdes_v4l2_type_to_string. */
#ifndef ZELK_V4L2_SERDES_H
#define ZELK_V4L2_SERDES_H

#include <time.h>
#include <linux/videodev2.h>
#include <glib.h>
#include <zelk/zelk-macros.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

/* FourCC codes: "YUYV" is 0x56595559, its first character in the lowest byte. */
gboolean zelk_v4l2_serdes_fcc_str_to_v4l2_pixelformat (const gchar *str,
                                                       guint32 *pixelformat) ZELK_NOEXCEPT;
gchar *zelk_v4l2_serdes_v4l2_pixelformat_to_string (guint32 pixelformat) ZELK_NOEXCEPT;
gchar *zelk_v4l2_serdes_v4l2_format_to_string (const struct v4l2_format *fmt) ZELK_NOEXCEPT;

/* The name of a control type ("Integer", "U8", ...), or NULL for a type without one. */
const gchar *zelk_v4l2_serdes_v4l2_type_to_string (guint32 type) ZELK_NOEXCEPT;

gchar *zelk_v4l2_serdes_serialize_query (const struct v4l2_query_ext_ctrl *qctrl,
                                         gboolean aligned) ZELK_NOEXCEPT;
/* `named`: a MENU item (its name), else an INTEGER_MENU item (its value). */
gchar *zelk_v4l2_serdes_serialize_query_menu (const struct v4l2_querymenu *qmenu,
                                              gboolean named) ZELK_NOEXCEPT;
gchar *zelk_v4l2_serdes_serialize_ext_ctrl (const struct v4l2_query_ext_ctrl *qctrl,
                                            const struct v4l2_ext_control *ctrl) ZELK_NOEXCEPT;
gchar *zelk_v4l2_serdes_serialize_event (const struct v4l2_event *event) ZELK_NOEXCEPT;

/* Parses `str` into `ctrl` by the control's type; on FALSE `ctrl` is unchanged. */
gboolean zelk_v4l2_serdes_deserialize_ext_ctrl (const gchar *str,
                                                const struct v4l2_query_ext_ctrl *qctrl,
                                                struct v4l2_ext_control *ctrl) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_V4L2_SERDES_H */
