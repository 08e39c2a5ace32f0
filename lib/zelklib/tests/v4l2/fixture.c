/* Fake V4L2 nodes for the tests. */
#include "fixture.h"

#include <fcntl.h>
#include <string.h>

#include <fake_kernel.h>

#include "ztest.h"

void
fx_load (const char *json)
{
  if (fk_load_json (json) != 0)
    zt_fail (__FILE__, __LINE__, "fake kernel description refused: %s", fk_last_error ());
}

void
fx_reset (void)
{
  fk_reset ();
}

ZelkV4l2Dev *
fx_open (const char *path)
{
  /* Opened read-write and non-blocking; the descriptor is cast to guint and handed with the path
     to zelk_v4l2_create_device. */
  int fd = open (path, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    zt_fail (__FILE__, __LINE__, "cannot open %s", path);
    /* zt_fail can return here, so callers of fx_open and fx_load_and_open may receive NULL after
       the failure is recorded. */
    return NULL;
  }
  return zelk_v4l2_create_device ((guint) fd, path);
}

ZelkV4l2Dev *
fx_load_and_open (const char *json, const char *path)
{
  /* Resetting first means the fake kernel holds only the devices of this description, with no
     leftover state or logged calls from an earlier test. */
  fx_reset ();
  fx_load (json);
  return fx_open (path);
}

const struct v4l2_query_ext_ctrl *
fx_query (ZelkV4l2Dev *dev, guint32 id)
{
  const struct v4l2_query_ext_ctrl *q = NULL;
  /* On a failed lookup q keeps its NULL, so the caller gets NULL after the failure is recorded. */
  if (!zelk_v4l2_lookup_qctrl_by_id (dev, id, &q))
    zt_fail (__FILE__, __LINE__, "no control 0x%x", id);
  return q;
}

guint
fx_count_calls (const char *path, const char *op)
{
  char *log = fk_call_log (path);
  gchar *needle = g_strdup_printf ("\"op\":\"%s\"", op);
  guint n = 0;
  /* Counts each occurrence of "op":"<op>" in the JSON call log. The closing quote is part of the
     needle, so an op that is a prefix of another never matches the longer one. The search resumes
     one byte after each hit. */
  for (const char *p = strstr (log, needle); p; p = strstr (p + 1, needle))
    n++;
  g_free (needle);
  fk_free (log);
  return n;
}

void
fx_clear_log (void)
{
  fk_clear_log ();
}

gchar *
fx_get_string (gpointer object, const char *property)
{
  gchar *value = NULL;
  g_object_get (object, property, &value, NULL);
  return value;
}

gint
fx_get_int (gpointer object, const char *property)
{
  gint value = 0;
  g_object_get (object, property, &value, NULL);
  return value;
}
