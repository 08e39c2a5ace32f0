/* Gain and distortion maps in array files, with their identifiers checked on reading. */
#ifndef ZELK_XFORM_FILEOPS_H
#define ZELK_XFORM_FILEOPS_H

#include <stdio.h>
#include <glib.h>
#include <zelk/zelk-macros.h>
#include <zelk/zelk-xform-dist-map.h>
#include <zelk/zelk-xform-gain-map.h>

/* G_BEGIN_DECLS gives every declaration up to G_END_DECLS C linkage when the header is included
   from C++, so C and C++ callers reach the same symbols. */
G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

#define ZELK_XFORM_GAIN_MAP_IDENTIFIER "ZELK_XFORM_GAIN_MAP"
#define ZELK_XFORM_DIST_MAP_IDENTIFIER "ZELK_XFORM_DISTORTION_MAP"

/* The out-pointer is always overwritten: NULL on failure. */
gboolean zelk_xform_read_gain_from_file (const gchar *fileloc, ZelkXformGainMap **map,
                                         GError **error) ZELK_NOEXCEPT;
/* Takes a path; the stream variant below writes the same map to a FILE the caller already has
   open. */
gboolean zelk_xform_write_gain_to_file (const gchar *fileloc, ZelkXformGainMap *map,
                                        GError **error) ZELK_NOEXCEPT;
gboolean zelk_xform_write_gain_to_stream (FILE *stream, ZelkXformGainMap *map,
                                          GError **error) ZELK_NOEXCEPT;
/* Following the GError convention, a FALSE return sets *error when error is not NULL. */
gboolean zelk_xform_read_dist_from_file (const gchar *fileloc, ZelkXformDistMap **map,
                                         GError **error) ZELK_NOEXCEPT;
gboolean zelk_xform_write_dist_to_file (const gchar *fileloc, ZelkXformDistMap *map,
                                        GError **error) ZELK_NOEXCEPT;
gboolean zelk_xform_write_dist_to_stream (FILE *stream, ZelkXformDistMap *map,
                                          GError **error) ZELK_NOEXCEPT;

/* Closes the ZELK_PUBLIC_BEGIN block before G_END_DECLS, the reverse of the order they were opened
   in. */
ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_XFORM_FILEOPS_H */
