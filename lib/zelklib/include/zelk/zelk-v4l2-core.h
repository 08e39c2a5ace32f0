/* Device search and opening, the "zelk-v4l2" option group, and the guarded V4L2 requests. */
#ifndef ZELK_V4L2_CORE_H
#define ZELK_V4L2_CORE_H

#include <time.h>
#include <linux/videodev2.h>
#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-v4l2-class.h>

/* The error domain is separate from ZELK_CORE_ERROR, so a code is read with its domain. */
G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

#define ZELK_V4L2_ERROR (zelk_v4l2_error_quark ())

GQuark zelk_v4l2_error_quark (void) ZELK_NOEXCEPT;

/* Search and opening. A filename may be a pattern with one 'd' or 'u' conversion
 * ("/dev/video%d"), tried with 0 to 29. */
gboolean zelk_v4l2_find_device (const gchar *filename, gchar **found_name) ZELK_NOEXCEPT;
/* The name that is found comes back as a new string through devloc. */
gboolean zelk_v4l2_video_dev_search (gchar **devloc) ZELK_NOEXCEPT;
/* The device comes back through dev, a ZelkV4l2Dev pointer whose unref is zelk_v4l2_device_unref. */
gboolean zelk_v4l2_open_device (const gchar *loc, ZelkV4l2Dev **dev) ZELK_NOEXCEPT;
/* Searches and then opens in one call. */
gboolean zelk_v4l2_video_dev_search_and_open (ZelkV4l2Dev **dev) ZELK_NOEXCEPT;
/* Resolves filename as zelk_v4l2_find_device does, so a pattern is accepted, and then opens what
   it found. */
gboolean zelk_v4l2_find_and_open_device (const gchar *filename, ZelkV4l2Dev **dev) ZELK_NOEXCEPT;

/* The "zelk-v4l2" option group: "--device" opens the device while the command line is parsed. */
typedef struct _ZelkV4l2Options ZelkV4l2Options;

/* The order of use: create, add the group from zelk_v4l2_get_option_group to a GOptionContext,
   parse the command line, read the device with zelk_v4l2_get_dev, then free the options; before
   parsing, no "--device" has been handled. */
ZelkV4l2Options *zelk_v4l2_new_v4l2_options (void) ZELK_NOEXCEPT;
GOptionGroup *zelk_v4l2_get_option_group (ZelkV4l2Options *opts) ZELK_NOEXCEPT;
ZelkV4l2Dev *zelk_v4l2_get_dev (ZelkV4l2Options *opts) ZELK_NOEXCEPT;
void zelk_v4l2_free_v4l2_options (ZelkV4l2Options *opts) ZELK_NOEXCEPT;

/* Requests. */
gboolean zelk_v4l2_get_fmt (ZelkV4l2Dev *dev, guint32 type, struct v4l2_format *fmt) ZELK_NOEXCEPT;
/* Each request fills or reads a kernel structure that the caller owns, and returns a gboolean. */
gboolean zelk_v4l2_get_caps (ZelkV4l2Dev *dev, struct v4l2_capability *caps) ZELK_NOEXCEPT;
/* V4L2 enumerations are indexed: the caller sets index (and for formats, type) and steps it up
   from 0 until the request fails. */
gboolean zelk_v4l2_enum_fmt (ZelkV4l2Dev *dev, struct v4l2_fmtdesc *fmt) ZELK_NOEXCEPT;
/* The caller also sets pixel_format before stepping index. */
gboolean zelk_v4l2_enum_frame_sizes (ZelkV4l2Dev *dev, struct v4l2_frmsizeenum *fs) ZELK_NOEXCEPT;
/* The caller sets pixel_format, width and height before stepping index. */
gboolean zelk_v4l2_enum_frame_intervals (ZelkV4l2Dev *dev,
                                         struct v4l2_frmivalenum *fi) ZELK_NOEXCEPT;
/* The stream parameters include the frame interval, in timeperframe for capture. */
gboolean zelk_v4l2_get_param (ZelkV4l2Dev *dev, struct v4l2_streamparm *streamaparm) ZELK_NOEXCEPT;
gboolean zelk_v4l2_set_param (ZelkV4l2Dev *dev, struct v4l2_streamparm *streamaparm) ZELK_NOEXCEPT;
gboolean zelk_v4l2_query_ext_control (ZelkV4l2Dev *dev, struct v4l2_query_ext_ctrl *qctrl,
                                      gboolean next) ZELK_NOEXCEPT;
gboolean zelk_v4l2_get_ext_controls (ZelkV4l2Dev *dev,
                                     struct v4l2_ext_controls *controls) ZELK_NOEXCEPT;
gboolean zelk_v4l2_set_ext_controls (ZelkV4l2Dev *dev,
                                     struct v4l2_ext_controls *controls) ZELK_NOEXCEPT;
/* Only events of subscribed types reach the descriptor, so subscribe first with
   zelk_v4l2_subscribe_event or zelk_v4l2_subscribe_ctrl_events. */
gboolean zelk_v4l2_get_event (ZelkV4l2Dev *dev, struct v4l2_event *event) ZELK_NOEXCEPT;
gboolean zelk_v4l2_query_menu (ZelkV4l2Dev *dev, struct v4l2_querymenu *qmenu) ZELK_NOEXCEPT;
gboolean zelk_v4l2_get_selection (ZelkV4l2Dev *dev, struct v4l2_selection *sel) ZELK_NOEXCEPT;
/* With try_only the format is only tried; both ways the driver may change fields of format to what
   it supports, so read format back after the call. */
gboolean zelk_v4l2_set_fmt_full (ZelkV4l2Dev *dev, struct v4l2_format *format,
                                 gboolean try_only) ZELK_NOEXCEPT;

/* Control events. */
void zelk_v4l2_subscribe_event (ZelkV4l2Dev *dev, guint32 id,
                                gboolean allow_feedback) ZELK_NOEXCEPT;
/* Removes one control's subscription; zelk_v4l2_unsubscribe_all_events removes every subscription
   at once. */
void zelk_v4l2_unsubscribe_event (ZelkV4l2Dev *dev, guint32 id) ZELK_NOEXCEPT;
/* In V4L2, allow_feedback adds events for changes made through this same descriptor, which are
   otherwise not sent. */
void zelk_v4l2_subscribe_ctrl_events (ZelkV4l2Dev *dev, gboolean allow_feedback) ZELK_NOEXCEPT;
void zelk_v4l2_unsubscribe_all_events (ZelkV4l2Dev *dev) ZELK_NOEXCEPT;
gint zelk_v4l2_poll_for_event (ZelkV4l2Dev *dev, gint timeout) ZELK_NOEXCEPT;

/* Extended-control records. A control with V4L2_CTRL_FLAG_HAS_PAYLOAD carries its value in
 * a buffer of elems x elem_size bytes behind the entry's pointer. */
void zelk_v4l2_ext_control_allocate_payload (const struct v4l2_query_ext_ctrl *qctrl,
                                             struct v4l2_ext_control *ctrl) ZELK_NOEXCEPT;
/* A payload buffer holds elems * elem_size bytes, for example 4 elements of 2 bytes is 8; every
   buffer made by allocate_payload or copy_payload is released with free_payload and the same
   query. */
void zelk_v4l2_ext_control_free_payload (const struct v4l2_query_ext_ctrl *qctrl,
                                         struct v4l2_ext_control *ctrl) ZELK_NOEXCEPT;
void zelk_v4l2_ext_control_copy_payload (const struct v4l2_query_ext_ctrl *qctrl,
                                         const struct v4l2_ext_control *srcctrl,
                                         struct v4l2_ext_control *targetctrl) ZELK_NOEXCEPT;
/* Builds one entry per query, n entries from qctrlarr. */
struct v4l2_ext_controls *zelk_v4l2_alloc_ext_controls (const struct v4l2_query_ext_ctrl *qctrlarr,
                                                        guint n) ZELK_NOEXCEPT;
/* Takes the device, unlike the allocator, which takes the queries. */
void zelk_v4l2_free_ext_controls (ZelkV4l2Dev *dev, struct v4l2_ext_controls *ctrls) ZELK_NOEXCEPT;
struct v4l2_ext_controls *
zelk_v4l2_copy_ext_controls (ZelkV4l2Dev *dev,
                             const struct v4l2_ext_controls *srcctrls) ZELK_NOEXCEPT;
gboolean zelk_v4l2_set_ext_ctrl_default (ZelkV4l2Dev *dev,
                                         struct v4l2_ext_control *ctrl) ZELK_NOEXCEPT;
/* The set comes back new through ret_controls and is released with zelk_v4l2_free_ext_controls;
   _using_struct fills a set the caller already has. */
gboolean zelk_v4l2_get_ext_control (ZelkV4l2Dev *dev, guint32 id,
                                    struct v4l2_ext_controls **ret_controls) ZELK_NOEXCEPT;
gboolean zelk_v4l2_get_ext_control_using_struct (ZelkV4l2Dev *dev, guint32 id,
                                                 struct v4l2_ext_controls *controls) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_V4L2_CORE_H */
