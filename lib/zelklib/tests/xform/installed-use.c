/* A program built only from the installed headers and pkg-config file. */
#include <stdio.h>

#include <zelk/zelk-xform.h>

int
main (void)
{
  ZelkXformDistMap *map = zelk_xform_dist_map_new (4, 3);
  gdouble x = 0, y = 0;
  int ok = map && zelk_xform_dist_map_set_identity (map) &&
           zelk_xform_get_dist_to_doubles (map, 3, 2, &x, &y) && x == 3.0 && y == 2.0;
  printf ("%g %g\n", x, y);
  zelk_xform_dist_map_free (map);
  return ok ? 0 : 1;
}
