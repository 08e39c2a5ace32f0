/* Iterators over the controls of a device, the items of a menu control and the current
 * values of a group of controls, and the GValue types their items come in. */
#ifndef ZELK_V4L2_ITERATORS_H
#define ZELK_V4L2_ITERATORS_H

#include <time.h>
#include <linux/videodev2.h>
#include <glib-object.h>
#include <zelk/zelk-iterator.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-v4l2-class.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

/* A control query (struct v4l2_query_ext_ctrl). */
#define ZELK_V4L2_VALUE_QUERY (zelk_v4l2_value_query_get_type ())
/* A menu item (struct v4l2_querymenu) and the type of its control. */
#define ZELK_V4L2_VALUE_MENU (zelk_v4l2_value_menu_get_type ())
/* A control query with the control's current value. */
#define ZELK_V4L2_VALUE_EXT_CTRL (zelk_v4l2_value_ext_ctrl_get_type ())

GType zelk_v4l2_value_query_get_type (void) ZELK_NOEXCEPT;
GType zelk_v4l2_value_menu_get_type (void) ZELK_NOEXCEPT;
GType zelk_v4l2_value_ext_ctrl_get_type (void) ZELK_NOEXCEPT;

/* Every control the driver lists, in its order. With `subscribe` each control handed out
 * is subscribed to change events (on the step after it is handed out). */
ZelkIterator *zelk_v4l2_query_iterator_new (ZelkV4l2Dev *dev, gboolean subscribe,
                                            gboolean allow_feedback) ZELK_NOEXCEPT;
/* The items of a MENU or INTEGER_MENU control that the driver accepts; NULL for another
 * control. */
ZelkIterator *zelk_v4l2_query_menu_iterator_new (ZelkV4l2Dev *dev, guint32 id) ZELK_NOEXCEPT;
/* The current values of the readable controls of one class (0: every class), read once
 * when the iterator is made. A control whose value has no GValue form gives
 * ZELK_ITERATOR_ERROR, and the next step goes on with the control after it. */
ZelkIterator *zelk_v4l2_get_ext_ctrl_iterator_new (ZelkV4l2Dev *dev,
                                                   guint32 ctrl_class) ZELK_NOEXCEPT;
/* The free function of the iterator above (zelk_iterator_free calls it). */
void get_ext_ctrl_iterator_free (ZelkIterator *it) ZELK_NOEXCEPT;

/* Query values. The records returned belong to the value. */
const struct v4l2_query_ext_ctrl *zelk_v4l2_value_get_query (const GValue *value) ZELK_NOEXCEPT;
void zelk_v4l2_value_set_query (GValue *value, const struct v4l2_query_ext_ctrl *qry) ZELK_NOEXCEPT;
/* The query is of a MENU or INTEGER_MENU control. */
gboolean zelk_v4l2_value_query_is_menu (const GValue *value) ZELK_NOEXCEPT;

/* Menu values. */
const struct v4l2_querymenu *zelk_v4l2_value_get_menu (const GValue *value) ZELK_NOEXCEPT;
void zelk_v4l2_value_set_menu (GValue *value, const struct v4l2_querymenu *menu,
                               gint ctrl_type) ZELK_NOEXCEPT;
gboolean zelk_v4l2_value_is_menu (const GValue *value) ZELK_NOEXCEPT;
gboolean zelk_v4l2_value_is_int_menu (const GValue *value) ZELK_NOEXCEPT;

/* Control values: a query and a copy of the control's value. */
void zelk_v4l2_value_set_ext_ctrl (GValue *value, const GValue *extval,
                                   const struct v4l2_query_ext_ctrl *qry) ZELK_NOEXCEPT;
guint32 zelk_v4l2_value_ext_ctrl_get_id (const GValue *value) ZELK_NOEXCEPT;
const gchar *zelk_v4l2_value_ext_ctrl_get_name (const GValue *value) ZELK_NOEXCEPT;
guint32 zelk_v4l2_value_ext_ctrl_get_ctrl_type (const GValue *value) ZELK_NOEXCEPT;
/* Sets `dest` (unset first when it holds a value) to a copy of the control's value; `dest`
 * stays unset when the value holds none. */
void zelk_v4l2_value_ext_ctrl_get_value (const GValue *value, GValue *dest) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_V4L2_ITERATORS_H */
