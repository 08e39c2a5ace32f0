/* Maps the transform library's tests start from. */
#ifndef XFORM_TEST_H
#define XFORM_TEST_H

#include <zelk/zelk-xform.h>

#include "ztest.h"

static inline ZelkXformDistMap *
identity_map (guint width, guint height)
{
  ZelkXformDistMap *map = zelk_xform_dist_map_new (width, height);
  ZT_CHECK (zelk_xform_dist_map_set_identity (map));
  return map;
}

/* The identity with every source coordinate moved by (dx, dy). */
static inline ZelkXformDistMap *
shifted_map (guint width, guint height, gdouble dx, gdouble dy)
{
  ZelkXformDistMap *map = zelk_xform_dist_map_new (width, height);
  for (guint y = 0; y < height; y++)
    for (guint x = 0; x < width; x++)
      ZT_CHECK (zelk_xform_set_dist_from_doubles (map, x, y, x + dx, y + dy));
  return map;
}

/* Bytes as the fake kernel's state shows them: a quoted hex string. */
static inline gchar *
hex_of (const guint8 *bytes, gsize n)
{
  GString *s = g_string_new ("\"");
  for (gsize i = 0; i < n; i++)
    g_string_append_printf (s, "%02x", bytes[i]);
  g_string_append_c (s, '"');
  return g_string_free (s, FALSE);
}

static inline ZelkXformDistortion *
identity_object (guint width, guint height)
{
  return zelk_xform_dist_new (identity_map (width, height));
}

/* The fixture of a table row that works on a distortion object: an identity of 8 x 4. */
static inline gpointer
identity_object_for_row (const ZtLogRow *row)
{
  (void) row;
  return identity_object (8, 4);
}

static inline void
free_object_of_row (gpointer fixture)
{
  zelk_xform_dist_free (fixture);
}

#endif /* XFORM_TEST_H */
