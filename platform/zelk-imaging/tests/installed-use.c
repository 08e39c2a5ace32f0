/* Built from the installed files alone: an array file written and read back. */
#include <stdio.h>
#include <stdlib.h>
#include <zelk/zelk-array-ops.h>
#include <zelk/zelk-io.h>

int
main (void)
{
  ZelkArray *image = NULL, *back = NULL;
  gchar *id = NULL, *dir = g_dir_make_tmp ("zelk-io-XXXXXX", NULL);
  gchar *path = g_build_filename (dir, "map", NULL);
  GError *error = NULL;
  guint64 value = 0;
  /* Writes a 2 × 2 one-byte image with element 3 set to 7 under identifier "gain", then reads it
     back with element size 1. */
  if (!zelk_array_new_image (1, 2, 2, 1, ZELK_ARRAY_LE, &image) || !zelk_array_set_uint (image, 3, 7) ||
      !zelk_io_array_write_to_file (path, "gain", image, NULL, &error) ||
      !zelk_io_array_read_from_file (path, &id, 1, &back, NULL, &error) ||
      !zelk_array_get_uint (back, 3, &value) || value != 7) {
    /* error stays NULL when an array call or the value check failed. */
    fprintf (stderr, "round trip failed: %s\n", error ? error->message : "wrong value");
    return 1;
  }
  /* On success it prints the identifier read back and the element count. */
  printf ("%s %u\n", id, zelk_array_get_elements (back));
  remove (path);
  remove (dir);
  g_free (path);
  g_free (dir);
  g_free (id);
  zelk_array_unref (image);
  zelk_array_unref (back);
  return 0;
}
