/*
 * Checks the cairo wrapper: that an RGB24 image is backed by a ZelkArray of height, width and 4
 * bytes per pixel, how references pass between image and array, and where the drawing helpers land
 * on whole pixels. Canvas makes a fresh image with a context whose source is white and whose
 * antialiasing is off. lit lists the non-black pixels row by row as "x,y" strings, which the
 * expected vectors match in order.
 */
#include "imaging-test.hpp"

#include "zelk/zelk-array-ops.h"
#include "zelk/zelk-cairo.h"

namespace {

// The pixel's bytes B, G, R of an image array.
std::vector<int>
bgr (ZelkArray *array, guint x, guint y)
{
  // Depth 0 is the pixel's first byte; x and y are not checked, so a NULL pointer would be
  // dereferenced.
  auto *p = static_cast<const guint8 *> (zelk_array_get_3d_element_pointer (array, x, y, 0));
  return { p[0], p[1], p[2] };
}

// The pixels that are not black, as "x,y" texts.
std::vector<std::string>
lit (ZelkArray *array)
{
  std::vector<std::string> out;
  // Rows outer and columns inner give the row-major order that expected lists rely on.
  for (guint y = 0; y < array->dims[0]; y++)
    for (guint x = 0; x < array->dims[1]; x++)
      if (bgr (array, x, y) != std::vector<int>{ 0, 0, 0 })
        out.push_back (std::to_string (x) + "," + std::to_string (y));
  return out;
}

struct Canvas {
  ZelkCairoImage *image;
  cairo_t *cr;
  explicit Canvas (guint w, guint h)
      : image (zelk_cairo_new_image (CAIRO_FORMAT_RGB24, w, h)), cr (zelk_cairo_new_context (image))
  {
    // A white source makes any drawn pixel differ from the black background; with antialiasing
    // off, an edge either fills a pixel or leaves it black.
    cairo_set_source_rgb (cr, 1, 1, 1);
    cairo_set_antialias (cr, CAIRO_ANTIALIAS_NONE);
  }
  ~Canvas ()
  {
    // The context goes before the image it draws into.
    cairo_destroy (cr);
    zelk_cairo_free_image (image);
  }
  std::vector<std::string> lit_pixels ()
  {
    // Taking a reference keeps the array alive while it is read; it is dropped afterwards.
    ZelkArray *array = zelk_cairo_get_array_ref (image);
    auto out = lit (array);
    zelk_array_unref (array);
    return out;
  }
};

}  // namespace

TEST (CairoImage, NewImageIsBlackRgb24Rows)
{
  LogCapture log;
  ZelkCairoImage *image = zelk_cairo_new_image (CAIRO_FORMAT_RGB24, 3, 2);
  ASSERT_NE (image, nullptr);
  ZelkArray *array = zelk_cairo_get_array_ref (image);
  // Height 2, width 3, 4 bytes per pixel; 2 rows of 12 bytes give the 24 zero bytes checked below.
  EXPECT_EQ (std::vector<guint> (array->dims, array->dims + 3), (std::vector<guint>{ 2, 3, 4 }));
  EXPECT_EQ (array->strides[1], guint (cairo_format_stride_for_width (CAIRO_FORMAT_RGB24, 3)));
  // One reference belongs to the image and one was just taken; freeing the image brings it to 1,
  // so the array outlives the image.
  EXPECT_EQ (array->ref_count, 2);
  EXPECT_EQ (packed_bytes (array), std::vector<guint8> (24, 0));
  zelk_cairo_free_image (image);
  EXPECT_EQ (array->ref_count, 1);
  zelk_array_unref (array);
  zelk_cairo_free_image (nullptr);

  // Only RGB24 is accepted; ARGB32 is refused with a critical.
  EXPECT_EQ (zelk_cairo_new_image (CAIRO_FORMAT_ARGB32, 3, 2), nullptr);
  log.expect ("format == CAIRO_FORMAT_RGB24");
}

TEST (CairoImage, PaintPxSetsOnePixelInRgb24Order)
{
  LogCapture log;
  Canvas c (4, 3);
  // Red 1 and blue 0 give exact bytes, while green 0.5 × 255 = 127.5 may round either way, hence
  // the tolerance.
  cairo_set_source_rgb (c.cr, 1, 0.5, 0);
  zelk_cairo_paint_px (c.cr, 2, 1);
  EXPECT_EQ (c.lit_pixels (), std::vector<std::string>{ "2,1" });
  ZelkArray *array = zelk_cairo_get_array_ref (c.image);
  std::vector<int> px = bgr (array, 2, 1);
  EXPECT_EQ (px[0], 0);
  EXPECT_EQ (px[2], 255);
  EXPECT_NEAR (px[1], 128, 1);
  zelk_array_unref (array);
}

TEST (CairoImage, LinesRunThroughPixelCentres)
{
  LogCapture log;
  {
    Canvas c (6, 5);
    zelk_cairo_set_line_width_px (c.cr, 1);
    // Endpoints name pixels, and the line ends at x 4 without lighting it: pixels 1, 2 and 3 of
    // row 2.
    zelk_cairo_draw_line (c.cr, 1, 2, 4, 2);
    EXPECT_EQ (c.lit_pixels (), (std::vector<std::string>{ "1,2", "2,2", "3,2" }));
  }
  {
    Canvas c (6, 5);
    zelk_cairo_set_line_width_px (c.cr, 3);
    // A width of 3 widens the vertical line to columns 1 to 3, while its length covers only row 0.
    zelk_cairo_draw_line (c.cr, 2, 0, 2, 1);
    EXPECT_EQ (c.lit_pixels (), (std::vector<std::string>{ "1,0", "2,0", "3,0" }));
  }
  {
    Canvas c (5, 5);
    zelk_cairo_set_line_width_px (c.cr, 1);
    // Corners (1, 1), (3, 1), (3, 3) and (1, 3) outline a 3 × 3 square; its centre 2,2 stays dark,
    // so only the edges are stroked.
    EXPECT_TRUE (zelk_cairo_draw_quadrilateral (c.cr, 0, 1, 1, 3, 1, 3, 3, 1, 3));
    auto px = c.lit_pixels ();
    EXPECT_EQ (px, (std::vector<std::string>{ "1,1", "2,1", "3,1", "1,2", "3,2", "1,3", "2,3", "3,3" }));
  }
  {
    Canvas c (20, 9);
    zelk_cairo_set_line_width_px (c.cr, 1);
    zelk_cairo_draw_arrow (c.cr, 0, 0, 4, 18, 4);
    auto px = c.lit_pixels ();
    // The shaft along row 4, and barbs back from the head above and below it.
    EXPECT_NE (std::find (px.begin (), px.end (), "10,4"), px.end ());
    EXPECT_NE (std::find (px.begin (), px.end (), "14,2"), px.end ());
    EXPECT_NE (std::find (px.begin (), px.end (), "14,6"), px.end ());
    EXPECT_EQ (std::find (px.begin (), px.end (), "2,2"), px.end ());
  }
}

TEST (CairoImage, WrapsTheCallersArrayAndOutlivesNoContext)
{
  LogCapture log;
  ZelkArray *array = nullptr;
  ASSERT_TRUE (zelk_array_new_image (1, 12, 2, 1, ZELK_ARRAY_LE, &array));
  // A depth of 1 is refused silently; after the reshape below, the same 24 bytes read as height 2,
  // width 3 and 4 bytes per pixel.
  EXPECT_EQ (zelk_cairo_new_image_from_array (array, CAIRO_FORMAT_RGB24), nullptr);
  zelk_array_set_3d_dims (array, 3, 2, 4);
  ZelkCairoImage *image = zelk_cairo_new_image_from_array (array, CAIRO_FORMAT_RGB24);
  ASSERT_NE (image, nullptr);
  // Wrapping adds the image's own reference to the caller's.
  EXPECT_EQ (array->ref_count, 2);
  cairo_t *cr = zelk_cairo_new_context (image);
  cairo_set_source_rgb (cr, 0, 0, 1);
  zelk_cairo_paint_px (cr, 0, 1);
  // The image is freed while its context lives on; the pixel painted before stays in the array,
  // with blue in byte 0.
  zelk_cairo_free_image (image);
  EXPECT_EQ (lit (array), std::vector<std::string>{ "0,1" });
  EXPECT_EQ (bgr (array, 0, 1), (std::vector<int>{ 255, 0, 0 }));
  // The image is gone: the context left over no longer reaches the pixels.
  zelk_cairo_paint_px (cr, 1, 1);
  cairo_destroy (cr);
  EXPECT_EQ (lit (array), std::vector<std::string>{ "0,1" });
  // With the image and the context both gone, only the caller's reference is left.
  EXPECT_EQ (array->ref_count, 1);
  zelk_array_unref (array);
}
