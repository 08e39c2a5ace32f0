/* The V4L2 device object: one open V4L2 node with the tables of its controls. */
#ifndef ZELK_V4L2_CLASS_H
#define ZELK_V4L2_CLASS_H

#include <time.h>
#include <linux/videodev2.h>
#include <glib-object.h>
#include <zelk/zelk-macros.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

typedef struct _ZelkV4l2Dev ZelkV4l2Dev;
typedef struct _ZelkV4l2DevClass ZelkV4l2DevClass;

/* The instance. Its fields are for callers to read, never to write: a program that opened
 * its node through zelk_v4l2_open_device or the "zelk-v4l2" option group polls or streams
 * on `fd` itself. The library keeps the tables and the event watch up to date; take the
 * device's mutex only through zelk_v4l2_lock and zelk_v4l2_unlock. */
struct _ZelkV4l2Dev {
  GObject parent_instance;
  guint fd;                           /* the open descriptor, owned; 0: none */
  gchar *device_path;                 /* the path the device was opened by */
  gchar *device_name;                 /* the last component of the path */
  guint ctrl_count;                   /* records in qctrls */
  GHashTable *ctrls_by_id;            /* control id -> record in qctrls */
  GHashTable *ctrls_by_name;          /* name (at most 32 bytes) -> record in qctrls */
  GHashTable *ctrl_classes;           /* class id -> ZelkV4l2CtrlClass */
  struct v4l2_query_ext_ctrl *qctrls; /* the driver's description of every control */
  gint device_id;                     /* the number at the end of the path, or -1 */
  GMutex lock;                        /* serialises creating and removing the event watch */
  guint event_source;                 /* id of the event watch; 0: none */
  guint event_sequence;               /* the sequence number expected of the next event */
};

struct _ZelkV4l2DevClass {
  GObjectClass parent_class;
};

#define ZELK_TYPE_V4L2_DEV (zelk_v4l2_dev_get_type ())
#define ZELK_V4L2_DEV(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), ZELK_TYPE_V4L2_DEV, ZelkV4l2Dev))
#define ZELK_IS_V4L2_DEV(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), ZELK_TYPE_V4L2_DEV))

/* The controls of one control class (id & 0x0FFF0000), most recently added first. */
typedef struct {
  guint32 class_id;
  guint count;
  GList *controls; /* of const struct v4l2_query_ext_ctrl *, owned by the device */
} ZelkV4l2CtrlClass;

GType zelk_v4l2_dev_get_type (void) ZELK_NOEXCEPT;

ZelkV4l2Dev *zelk_v4l2_create_device (guint fd, const gchar *devpath) ZELK_NOEXCEPT;
void zelk_v4l2_device_unref (ZelkV4l2Dev *dev) ZELK_NOEXCEPT;

void zelk_v4l2_lock (ZelkV4l2Dev *dev) ZELK_NOEXCEPT;
void zelk_v4l2_unlock (ZelkV4l2Dev *dev) ZELK_NOEXCEPT;

void zelk_v4l2_load_device_controls (ZelkV4l2Dev *dev) ZELK_NOEXCEPT;
gboolean zelk_v4l2_lookup_qctrl_by_name (ZelkV4l2Dev *dev, const gchar *name,
                                         const struct v4l2_query_ext_ctrl **retqry) ZELK_NOEXCEPT;
gboolean zelk_v4l2_lookup_qctrl_by_id (ZelkV4l2Dev *dev, guint32 id,
                                       const struct v4l2_query_ext_ctrl **retqry) ZELK_NOEXCEPT;
guint32 zelk_v4l2_get_control_id (ZelkV4l2Dev *dev, const gchar *control_name) ZELK_NOEXCEPT;

ZelkV4l2CtrlClass *zelk_v4l2_get_ctrl_class (ZelkV4l2Dev *dev, guint32 id) ZELK_NOEXCEPT;
void zelk_v4l2_free_ctrl_class (gpointer data) ZELK_NOEXCEPT;
gchar *zelk_v4l2_get_ctrl_fpga_core (guint32 id) ZELK_NOEXCEPT;

/* Frees a key of the control-name table. */
void StrKeyDestroyFunc (gpointer data) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_V4L2_CLASS_H */
