/* A program built only from the installed headers and pkg-config file. */
#include <stdio.h>
#include <string.h>

#include <zelk/zelk-core.h>

int
main (void)
{
  const guint values[] = { 1, 2, 3 };
  ZelkArray *arr = zelk_array_new (4);
  zelk_array_append_vals (arr, values, 3);
  gchar *text = zelk_array_serialize (arr);
  int ok = strcmp (text, "Array(3): 1, 2, 3") == 0;
  puts (text);
  g_free (text);
  zelk_array_unref (arr);
  return ok ? 0 : 1;
}
