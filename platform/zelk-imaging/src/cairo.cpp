/*
 * Wraps one-byte (height, width, 4) arrays as cairo RGB24 image surfaces that draw straight into
 * the array's memory, and gives the map tools their drawing helpers. Both constructors go through
 * wrap, which makes the surface and takes its own array reference; zelk_cairo_free_image drops
 * that reference after it finishes the surface. Drawing through a context lands in the pixels, and
 * zelk_cairo_get_array_ref flushes before it hands out a reference. The line helpers shift
 * coordinates by half a pixel so that pixel indices fall on pixel centres.
 */
#include "imaging-private.hpp"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "zelk/zelk-cairo.h"

// array is the reference that keeps the pixel memory alive for as long as surface, cairo's view of
// that same memory, exists.
struct _ZelkCairoImage {
  ZelkArray *array;
  cairo_surface_t *surface;
};

// The array must be one-byte (height, width, 4) with the rows cairo expects.
static ZelkCairoImage *wrap(ZelkArray *array) noexcept
{
  if (array->ele_size != 1 || array->dim_no != 3 || array->dims[2] != 4)
    return NULL;
  guint height = array->dims[0], width = array->dims[1];
  int stride = cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, static_cast<int>(width));
  // strides[1] is the row step and must equal cairo's stride exactly, and strides[2] is the 4-byte
  // pixel step; with other steps cairo would read the wrong bytes. The G_MAXINT checks keep the
  // int casts exact.
  if (width > G_MAXINT || height > G_MAXINT || stride <= 0 || array->strides[1] != static_cast<guint>(stride) ||
      array->strides[2] != 4)
    return NULL;
  auto *data = static_cast<guint8 *>(zelk_array_get_data(array));
  if (data == NULL)
    return NULL;
  // The surface starts at the array's offset. cairo writes into this memory without owning it,
  // which is why the array reference is taken below.
  cairo_surface_t *surface = cairo_image_surface_create_for_data(
      data + array->offset, CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height), stride);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return NULL;
  }
  auto *image = g_new0(ZelkCairoImage, 1);
  image->array = zelk_array_ref(array);
  image->surface = surface;
  return image;
}

ZelkCairoImage *zelk_cairo_new_image(cairo_format_t format, guint width, guint height) noexcept
{
  g_return_val_if_fail(format == CAIRO_FORMAT_RGB24 && width && height, NULL);
  // The width is clamped before the int cast. cairo reports a width it cannot handle as a stride
  // of -1, which is caught below along with the size limit. Example: a width of 3 gives a stride
  // of 12, so a 5-row image is 60 bytes.
  int stride = cairo_format_stride_for_width(format, static_cast<int>(MIN(width, G_MAXINT)));
  guint64 size = static_cast<guint64>(stride) * height;
  if (stride <= 0 || size > G_MAXUINT)
    return NULL;
  ZelkArray *array = zelk_array_new(1);
  // Rows padded to cairo's stride when it asks for more than the pixels.
  guint dims[] = {height, width, 4};
  guint strides[] = {static_cast<guint>(size), static_cast<guint>(stride), 4};
  // When cairo's stride equals width x 4 the array is packed; otherwise explicit strides pad each
  // row, and the outermost step is the whole buffer, rows times stride.
  gboolean shaped = static_cast<guint>(stride) == width * 4 ? zelk_array_resize_and_set_dims(array, 3, dims)
                                                            : zelk_array_set_dims_and_strides(array, 3, dims, strides);
  ZelkCairoImage *image = NULL;
  if (shaped) {
    memset(static_cast<guint8 *>(zelk_array_get_data(array)) + array->offset, 0, size);
    image = wrap(array);
  }
  // On success wrap holds its own reference, so dropping the one from zelk_array_new leaves the
  // image as the only owner; on failure this releases the array.
  zelk_array_unref(array);
  return image;
}

ZelkCairoImage *zelk_cairo_new_image_from_array(ZelkArray *array, cairo_format_t format) noexcept
{
  g_return_val_if_fail(array && format == CAIRO_FORMAT_RGB24, NULL);
  return wrap(array);
}

void zelk_cairo_free_image(ZelkCairoImage *image) noexcept
{
  if (image == NULL)
    return;
  // A context still alive keeps the surface: finished, it no longer reaches the pixels.
  cairo_surface_finish(image->surface);
  cairo_surface_destroy(image->surface);
  zelk_array_unref(image->array);
  g_free(image);
}

cairo_t *zelk_cairo_new_context(ZelkCairoImage *image) noexcept
{
  g_return_val_if_fail(image, NULL);
  cairo_t *cr = cairo_create(image->surface);
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    cairo_destroy(cr);
    return NULL;
  }
  return cr;
}

ZelkArray *zelk_cairo_get_array_ref(ZelkCairoImage *image) noexcept
{
  g_return_val_if_fail(image, NULL);
  cairo_surface_flush(image->surface);
  return zelk_array_ref(image->array);
}

void zelk_cairo_set_line_width_px(cairo_t *cr, gdouble width) noexcept
{
  g_return_if_fail(cr);
  gdouble dx = width, dy = 0.0;
  // Converts a device-pixel length to user space under the current transform, so the line stays
  // width pixels wide when the context is scaled; hypot gives the length of the converted vector.
  // Example: under a scale of 2, 4 px becomes 2 user units.
  cairo_device_to_user_distance(cr, &dx, &dy);
  cairo_set_line_width(cr, std::hypot(dx, dy));
}

void zelk_cairo_draw_line(cairo_t *cr, gdouble x0, gdouble y0, gdouble x1, gdouble y1) noexcept
{
  g_return_if_fail(cr);
  // The half-pixel shift moves each pixel index onto the pixel centre, so a 1-px line covers whole
  // pixels and does not blur across two.
  cairo_move_to(cr, x0 + 0.5, y0 + 0.5);
  cairo_line_to(cr, x1 + 0.5, y1 + 0.5);
  cairo_stroke(cr);
}

void zelk_cairo_draw_arrow(cairo_t *cr, guint flags, gdouble x0, gdouble y0, gdouble x1, gdouble y1) noexcept
{
  g_return_if_fail(cr && flags == 0);
  zelk_cairo_draw_line(cr, x0, y0, x1, y1);
  gdouble length = std::hypot(x1 - x0, y1 - y0);
  if (length == 0.0)
    return;
  // Two barbs of a third of the shaft, at most 10 pixels, 30 degrees off it.
  gdouble barb = MIN(10.0, length / 3.0), angle = std::atan2(y0 - y1, x0 - x1);
  for (gdouble side : {-G_PI / 6.0, G_PI / 6.0})
    zelk_cairo_draw_line(cr, x1, y1, x1 + barb * std::cos(angle + side), y1 + barb * std::sin(angle + side));
}

gboolean zelk_cairo_draw_quadrilateral(cairo_t *cr, guint flags, gdouble x1, gdouble y1, gdouble x2, gdouble y2,
                                       gdouble x3, gdouble y3, gdouble x4, gdouble y4) noexcept
{
  g_return_val_if_fail(cr && flags == 0, FALSE);
  cairo_move_to(cr, x1 + 0.5, y1 + 0.5);
  cairo_line_to(cr, x2 + 0.5, y2 + 0.5);
  cairo_line_to(cr, x3 + 0.5, y3 + 0.5);
  cairo_line_to(cr, x4 + 0.5, y4 + 0.5);
  cairo_close_path(cr);
  cairo_stroke(cr);
  return cairo_status(cr) == CAIRO_STATUS_SUCCESS;
}

void zelk_cairo_paint_px(cairo_t *cr, gdouble x, gdouble y) noexcept
{
  g_return_if_fail(cr);
  // Flooring picks the pixel that holds the point, and the rectangle covers that pixel's whole
  // square, so no half-pixel shift is needed: (2.7, 3.2) paints pixel (2, 3).
  cairo_rectangle(cr, std::floor(x), std::floor(y), 1.0, 1.0);
  cairo_fill(cr);
}
