/* The FPGA transform core: its gain and distortion stages, reached through V4L2 output nodes
 * (maps are written) and readback nodes (the map the core holds is read back). */
#ifndef ZELK_XFORM_CORE_H
#define ZELK_XFORM_CORE_H

#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-v4l2-class.h>
#include <zelk/zelk-xform-dist-map.h>
#include <zelk/zelk-xform-gain-map.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

typedef enum {
  ZELK_XFORM_SUBDEV_GAIN = 0,
  ZELK_XFORM_SUBDEV_DIST = 1,
  ZELK_XFORM_SUBDEV_NO = 2
} ZelkXformSubdevId;

/* flags: the output node is open. */
#define ZELK_XFORM_SUBDEV_FLAG_OPEN (1u << 0)

typedef struct {
  guint32 flags;
  guint32 ele_size;
  gint fd;
  gint rfd; /* -1: the readback node is not open */
  gchar *loc;
  gchar *rloc;
  guint32 caps;
  guint32 rcaps;
} ZelkXformSubdev;

typedef struct {
  ZelkV4l2Dev *v4l2dev;
  ZelkXformSubdev subdevs[ZELK_XFORM_SUBDEV_NO];
} ZelkXformDevice;

gboolean zelk_xform_open_from_v4l2dev (ZelkV4l2Dev *v4l2dev, ZelkXformDevice **xform) ZELK_NOEXCEPT;
void zelk_xform_free_device (ZelkXformDevice *xform) ZELK_NOEXCEPT;

gboolean get_active_subdev (ZelkXformDevice *xf, guint subdev,
                            ZelkXformSubdev **info) ZELK_NOEXCEPT;
/* The camera's control of that name; each out-pointer may be NULL. */
gboolean get_control_info (ZelkXformDevice *xform, const gchar *name, gint32 *minimum,
                           gint32 *maximum, gint64 *def) ZELK_NOEXCEPT;
gboolean set_s32_ctrl (ZelkXformDevice *xform, const gchar *name, gint32 value) ZELK_NOEXCEPT;
gboolean zelk_xform_set_gain (ZelkXformDevice *xform, gint32 value) ZELK_NOEXCEPT;
gboolean zelk_xform_set_dist (ZelkXformDevice *xform, gint32 value) ZELK_NOEXCEPT;

/* Writing converts the map's array to little-endian in place. A transfer keeps the node's
 * buffer allocated until the next transfer or until the handle is freed; a stream that a
 * failed stop left running is stopped by the next transfer on the handle before anything else. */
gboolean zelk_xform_write_gain (ZelkXformDevice *xform, ZelkXformGainMap *map) ZELK_NOEXCEPT;
gboolean zelk_xform_write_dist (ZelkXformDevice *xform, ZelkXformDistMap *map) ZELK_NOEXCEPT;
gboolean zelk_xform_read_gain (ZelkXformDevice *xform, ZelkXformGainMap **retmap) ZELK_NOEXCEPT;
gboolean zelk_xform_read_dist (ZelkXformDevice *xform, ZelkXformDistMap **retmap) ZELK_NOEXCEPT;

/* Maps of the stage's output format; identity 1: every gain 255, otherwise every gain 0. */
gboolean zelk_xform_build_gain_map (ZelkXformDevice *xform, gint identity,
                                    ZelkXformGainMap **retmap) ZELK_NOEXCEPT;
gboolean zelk_xform_build_dist_map (ZelkXformDevice *xform,
                                    ZelkXformDistMap **retmap) ZELK_NOEXCEPT;
gboolean zelk_xform_gain_rb_is_set (ZelkXformDevice *xform) ZELK_NOEXCEPT;
gboolean zelk_xform_dist_rb_is_set (ZelkXformDevice *xform) ZELK_NOEXCEPT;

/* The size of the picture the map produces: rows that skip every column are dropped, and every
 * other row must skip the same number of columns. */
gboolean validate_dist_map_geometry (ZelkXformDistMap *map, guint *width,
                                     guint *height) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_XFORM_CORE_H */
