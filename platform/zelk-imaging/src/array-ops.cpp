/*
 * Shapes arrays as images, reads and writes single elements as unsigned integers in the array's
 * byte order, and sums up all elements in a histogram. The dims setters and zelk_array_new_image
 * share set_dims, which checks the element count and byte size and then either keeps the storage
 * or resizes it. element_at guards every 2-D and 3-D pointer lookup. The histogram reads each
 * element through zelk_array_get_uint, so it follows the same byte order and size rules as the
 * single-element accessors.
 */
#include "imaging-private.hpp"

#include <cmath>
#include <cstring>

#include "zelk/zelk-array-ops.h"

static gboolean set_dims(ZelkArray *array, guint dim_no, guint *dims) noexcept
{
  // Element count and byte size must fit the array's guint fields.
  guint64 product = 1;
  // The loop stops once the product passes G_MAXUINT, so at most one more factor of up to
  // G_MAXUINT is multiplied in and the 64-bit product cannot wrap; the check below then refuses
  // it. A zero dimension makes the product 0, which is refused too.
  for (guint i = 0; i < dim_no && product <= G_MAXUINT; i++)
    product *= dims[i];
  zelk_return_val_if_fail_as(product > 0 && product <= G_MAXUINT / array->ele_size,
                             "width * height * depth * ele_size within G_MAXUINT", FALSE);
  // With the same element count and storage present, only the dims change; otherwise the storage
  // is resized along with them. Example: a (2, 6) array set to (3, 4) keeps 12 elements and takes
  // this first path.
  if (product == array->elements && array->mem != NULL)
    return zelk_array_set_dims_from_array(array, dim_no, dims);
  return zelk_array_resize_and_set_dims(array, dim_no, dims);
}

gboolean zelk_array_set_2d_dims(ZelkArray *array, guint width, guint height) noexcept
{
  g_return_val_if_fail(array, FALSE);
  guint dims[] = {height, width};
  return set_dims(array, 2, dims);
}

gboolean zelk_array_set_3d_dims(ZelkArray *array, guint width, guint height, guint depth) noexcept
{
  g_return_val_if_fail(array, FALSE);
  guint dims[] = {height, width, depth};
  return set_dims(array, 3, dims);
}

// The caller's position checked against the dims, so no address outside the array is made.
static gpointer element_at(ZelkArray *array, guint x, guint y, guint z) noexcept
{
  if (array->dim_no != 2 && array->dim_no != 3)
    return NULL;
  // dims[0] is the height and dims[1] the width, so y is checked against the rows and x against
  // the columns; z is checked only on 3-D arrays, so the 0 a 2-D lookup passes is never tested.
  if (y >= array->dims[0] || x >= array->dims[1] || (array->dim_no == 3 && z >= array->dims[2]))
    return NULL;
  // pos follows the dims order (row, column, plane), and dim_no goes with it.
  guint pos[] = {y, x, z};
  return zelk_array_get_nd_element_pointer(array, array->dim_no, pos);
}

gpointer zelk_array_get_2d_element_pointer(ZelkArray *array, guint x, guint y) noexcept
{
  g_return_val_if_fail(array, NULL);
  return element_at(array, x, y, 0);
}

gpointer zelk_array_get_3d_element_pointer(ZelkArray *array, guint x, guint y, guint z) noexcept
{
  g_return_val_if_fail(array, NULL);
  // A 2-D array is refused here, because element_at would accept it and ignore z.
  if (array->dim_no != 3)
    return NULL;
  return element_at(array, x, y, z);
}

static bool integer_size(guint ele_size) noexcept
{
  return ele_size == 1 || ele_size == 2 || ele_size == 4 || ele_size == 8;
}

gboolean zelk_array_new_image(guint ele_size, guint width, guint height, guint depth, ZelkArrayEndianness endianness,
                              ZelkArray **array) noexcept
{
  g_return_val_if_fail(ZELK_DOUBLE_PTR_CHECK(array) && ele_size && width && height && depth, FALSE);
  ZelkArray *image = zelk_array_new_endian(ele_size, endianness);
  if (image == NULL)
    return FALSE;
  guint dims[] = {height, width, depth};
  if (!set_dims(image, 3, dims)) {
    zelk_array_unref(image);
    return FALSE;
  }
  // Clears elements x ele_size bytes from the data offset. Example: 640 x 480 x 3 one-byte
  // elements clear 921600 bytes.
  memset(static_cast<guint8 *>(zelk_array_get_data(image)) + image->offset, 0,
         static_cast<gsize>(image->elements) * ele_size);
  *array = image;
  return TRUE;
}

gboolean zelk_array_get_uint(ZelkArray *array, guint index, guint64 *value) noexcept
{
  g_return_val_if_fail(array && value && index < array->elements, FALSE);
  if (!integer_size(array->ele_size))
    return FALSE;
  auto *p = static_cast<const guint8 *>(zelk_array_get_element_pointer(array, index));
  if (p == NULL)
    return FALSE;
  guint64 v = 0;
  for (guint i = 0; i < array->ele_size; i++) {
    // Byte i holds bits shift to shift + 7: little-endian puts the lowest byte first and
    // big-endian the highest. Example: the bytes 0x12 0x34 read as 0x1234 big-endian and as 0x3412
    // little-endian.
    guint shift = array->endianness == ZELK_ARRAY_BE ? (array->ele_size - 1 - i) * 8 : i * 8;
    v |= static_cast<guint64>(p[i]) << shift;
  }
  *value = v;
  return TRUE;
}

gboolean zelk_array_set_uint(ZelkArray *array, guint index, guint64 value) noexcept
{
  g_return_val_if_fail(array && index < array->elements, FALSE);
  if (!integer_size(array->ele_size))
    return FALSE;
  // Values wider than the element are refused before any byte is written: for a 1-byte element,
  // 256 >> 8 is 1 and is refused, while 255 passes. 8-byte elements take every value, and the
  // shift by 64 is never made.
  if (array->ele_size < 8 && value >> (array->ele_size * 8) != 0)
    return FALSE;
  auto *p = static_cast<guint8 *>(zelk_array_get_element_pointer(array, index));
  if (p == NULL)
    return FALSE;
  for (guint i = 0; i < array->ele_size; i++) {
    guint shift = array->endianness == ZELK_ARRAY_BE ? (array->ele_size - 1 - i) * 8 : i * 8;
    p[i] = static_cast<guint8>(value >> shift);
  }
  return TRUE;
}

gboolean zelk_array_calc_flattened_histogram(ZelkArray *array, ZelkArrayHist **hist, guint flags) noexcept
{
  g_return_val_if_fail(array && ZELK_DOUBLE_PTR_CHECK(hist), FALSE);
  if (array->elements == 0 || !integer_size(array->ele_size))
    return FALSE;
  guint bits = array->ele_size * 8;
  bool is_signed = flags & ZELK_ARRAY_HIST_SIGNED;
  // Unsigned values compare as unsigned, so those above G_MAXINT64 still order right.
  guint64 umin = G_MAXUINT64, umax = 0;
  gint64 min = G_MAXINT64, max = G_MININT64;
  // Welford's running mean and sum of squared deviations: no large sums to lose digits in.
  gdouble mean = 0.0, m2 = 0.0;
  for (guint k = 0; k < array->elements; k++) {
    guint64 raw;
    // A failed read returns before the histogram is allocated.
    if (!zelk_array_get_uint(array, k, &raw))
      return FALSE;
    gint64 v = static_cast<gint64>(raw);
    // With SIGNED set and an element narrower than 64 bits whose top bit is set, the bits above
    // the element are filled with ones. Example: a 1-byte 0xFF becomes -1. An 8-byte value needs
    // no extension, since the cast already reads it as two's complement.
    if (is_signed && bits < 64 && (raw >> (bits - 1)) != 0)
      v = static_cast<gint64>(raw | (~G_GUINT64_CONSTANT(0) << bits));
    min = MIN(min, v);
    max = MAX(max, v);
    umin = MIN(umin, raw);
    umax = MAX(umax, raw);
    // The mean and deviation use the signed reading only when SIGNED is asked for; otherwise 0xFF
    // counts as 255.
    gdouble d = is_signed ? static_cast<gdouble>(v) : static_cast<gdouble>(raw);
    gdouble delta = d - mean;
    // Example: the values 2 then 4. After the first, the mean is 2 and m2 is 0. The second gives
    // delta 2, mean 3 and m2 += 2 x 1, so m2 is 2 and the stddev is sqrt(2 / 2) = 1.
    mean += delta / (k + 1);
    m2 += delta * (d - mean);
  }
  auto *h = g_new0(ZelkArrayHist, 1);
  h->count = array->elements;
  h->min = is_signed ? min : static_cast<gint64>(umin);
  h->max = is_signed ? max : static_cast<gint64>(umax);
  h->average = mean;
  h->stddev = std::sqrt(m2 / array->elements);
  *hist = h;
  return TRUE;
}

void zelk_array_free_hist(ZelkArrayHist *hist) noexcept
{
  g_free(hist);
}
