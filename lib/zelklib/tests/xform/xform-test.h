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

static inline ZelkXformDistortion *
identity_object (guint width, guint height)
{
  return zelk_xform_dist_new (identity_map (width, height));
}

#endif /* XFORM_TEST_H */
