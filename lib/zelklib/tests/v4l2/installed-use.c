/* A program built only from the installed headers and pkg-config file. */
#include <stdio.h>
#include <string.h>

#include <zelk/zelk-v4l2.h>

int
main (void)
{
  gchar *label = zelk_v4l2_get_ctrl_fpga_core (0x00980A01);
  int ok = g_strcmp0 (label, "Video controls") == 0;
  puts (label);
  g_free (label);
  return ok ? 0 : 1;
}
