/* Fake V4L2 nodes for the tests: descriptions, opened devices and the call log. */
#ifndef V4L2_FIXTURE_H
#define V4L2_FIXTURE_H

#include <zelk/zelk-v4l2.h>

G_BEGIN_DECLS

/* Adds the devices of a description to the fake kernel (a failure fails the test). */
void fx_load (const char *json);
/* Forgets every fake device and logged call. */
void fx_reset (void);
/* A device object on a fake node opened with open(2). */
ZelkV4l2Dev *fx_open (const char *path);
/* A fresh fake kernel holding only the devices of `json`, and a device object on `path`. */
ZelkV4l2Dev *fx_load_and_open (const char *json, const char *path);
/* The device's cached record of a control (a missing one fails the test). */
const struct v4l2_query_ext_ctrl *fx_query (ZelkV4l2Dev *dev, guint32 id);
/* How many calls of op the fake saw on path since the last fx_clear_log. */
guint fx_count_calls (const char *path, const char *op);
void fx_clear_log (void);

/* Enters private mount and network namespaces with an empty /dev; NULL on success,
 * otherwise why not. */
const char *fx_private_dev (void);

/* The value of a string property, freed by the caller. */
gchar *fx_get_string (gpointer object, const char *property);
gint fx_get_int (gpointer object, const char *property);

G_END_DECLS

#endif /* V4L2_FIXTURE_H */
