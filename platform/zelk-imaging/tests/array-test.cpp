/*
 * Exercises ZelkArray shapes, element addressing, histograms and integer access through the array
 * library's public calls. Each test opens a LogCapture, so every GLib warning or critical a call
 * raises must be claimed with expect, or the test fails when the capture goes out of scope. Arrays
 * come from zelk_array_new or make_array and are released with zelk_array_unref. The local at
 * helper reaches raw bytes past the array's offset, so tests can write storage directly and check
 * where the library reads and writes.
 */
#include "imaging-test.hpp"

#include "zelk/zelk-array-ops.h"

namespace {
// Address of byte `byte` counted from the array's offset rather than from the start of its data,
// so checks stay right when the offset is not zero; it does no bounds check.
guint8 *
at (ZelkArray *array, gsize byte)
{
  return static_cast<guint8 *> (zelk_array_get_data (array)) + array->offset + byte;
}
}  // namespace

TEST (ArrayDims, SetDimsGrowsAnEmptyArrayHeightOutermost)
{
  LogCapture log;
  ZelkArray *array = zelk_array_new (2);
  // Arguments are width 4 then height 3, yet dims[0] becomes 3: height is the outermost dimension.
  // With 2-byte elements the 12 elements need 24 bytes, which gives the lower bound on the maximum
  // size.
  zelk_array_set_2d_dims (array, 4, 3);
  ASSERT_EQ (array->dim_no, 2u);
  EXPECT_EQ (array->dims[0], 3u);
  EXPECT_EQ (array->dims[1], 4u);
  EXPECT_EQ (array->elements, 12u);
  EXPECT_GE (zelk_array_get_max_size (array), 24u);

  // Same count: reshaped in place, the bytes kept.
  *at (array, 22) = 0x5a;
  // The 3-D setter takes width, height, depth and stores them as height, width, depth, so (2, 3,
  // 2) becomes (3, 2, 2) with the same 12 elements.
  EXPECT_TRUE (zelk_array_set_3d_dims (array, 2, 3, 2));
  EXPECT_EQ (std::vector<guint> (array->dims, array->dims + 3), (std::vector<guint>{ 3, 2, 2 }));
  EXPECT_EQ (*at (array, 22), 0x5a);
  zelk_array_unref (array);
}

TEST (ArrayDims, ElementPointersAndTheirBounds)
{
  LogCapture log;
  ZelkArray *flat = zelk_array_new (2);
  zelk_array_set_2d_dims (flat, 4, 3);
  ZelkArray *cube = zelk_array_new (1);
  zelk_array_set_3d_dims (cube, 4, 3, 2);
  // Rows of 3 one-byte elements padded to 5 bytes.
  ZelkArray *view = zelk_array_new (1);
  // strides[1] is the row step, so element (x, y) of the view sits at byte y * 5 + x; strides[0]
  // spans both rows.
  guint dims[] = { 2, 3 }, strides[] = { 10, 5 };
  ASSERT_TRUE (zelk_array_set_dims_and_strides (view, 2, dims, strides));
  ZelkArray *line = zelk_array_new (1);
  // Resizing alone gives line a single dimension of 4 elements, the case that 2-D lookups must
  // refuse.
  zelk_array_resize (line, 4);

  // Expected addresses are computed by hand. cube has height 3, width 4 and depth 2 with depth
  // innermost, so (3, 2, 1) is (2 * 4 + 3) * 2 + 1 = 23, and a 2-D lookup on it gives the depth-0
  // byte of the pixel. Out-of-range coordinates and 3-D lookups on 2-D arrays must give nullptr.
  struct Case {
    const char *name;
    gpointer got;
    guint8 *want;
  } cases[] = {
    { "2-D (3, 2)", zelk_array_get_2d_element_pointer (flat, 3, 2), at (flat, (2 * 4 + 3) * 2) },
    { "2-D x past", zelk_array_get_2d_element_pointer (flat, 4, 0), nullptr },
    { "2-D y past", zelk_array_get_2d_element_pointer (flat, 0, 3), nullptr },
    { "2-D on 3-D", zelk_array_get_2d_element_pointer (cube, 1, 1), at (cube, (1 * 4 + 1) * 2) },
    { "2-D on 1-D", zelk_array_get_2d_element_pointer (line, 0, 0), nullptr },
    { "2-D padded", zelk_array_get_2d_element_pointer (view, 2, 1), at (view, 5 + 2) },
    { "3-D (3, 2, 1)", zelk_array_get_3d_element_pointer (cube, 3, 2, 1), at (cube, 23) },
    { "3-D z past", zelk_array_get_3d_element_pointer (cube, 0, 0, 2), nullptr },
    { "3-D x past", zelk_array_get_3d_element_pointer (cube, 4, 0, 0), nullptr },
    { "3-D on 2-D", zelk_array_get_3d_element_pointer (flat, 0, 0, 0), nullptr },
  };
  // Only addresses are compared, never contents, and none of these lookups may log, since
  // LogCapture expects nothing.
  for (const auto &c : cases)
    EXPECT_EQ (c.got, c.want) << c.name;
  for (ZelkArray *a : { flat, cube, view, line })
    zelk_array_unref (a);
}

TEST (ArrayDims, NewImageIsZeroedHeightWidthDepth)
{
  LogCapture log;
  ZelkArray *image = nullptr;
  // Arguments are element size, width 5, height 2, depth 1; the dims come out as height, width,
  // depth.
  ASSERT_TRUE (zelk_array_new_image (1, 5, 2, 1, ZELK_ARRAY_LE, &image));
  EXPECT_EQ (std::vector<guint> (image->dims, image->dims + 3), (std::vector<guint>{ 2, 5, 1 }));
  EXPECT_EQ (image->ele_size, 1u);
  EXPECT_EQ (packed_bytes (image), std::vector<guint8> (10, 0));
  // image is no longer NULL, so the call fails with a critical and leaves the first image in
  // place; the out pointer must start NULL.
  EXPECT_FALSE (zelk_array_new_image (1, 5, 2, 1, ZELK_ARRAY_LE, &image));
  log.expect ("ZELK_DOUBLE_PTR_CHECK(array)");
  zelk_array_unref (image);
}

TEST (ArrayHistogram, KnownValues)
{
  LogCapture log;
  // Mean 40 / 8 = 5; squared deviations 9, 1, 1, 1, 0, 0, 4, 16 sum to 32, and 32 / 8 = 4 gives 2,
  // so stddev divides by the count and not by count - 1.
  ZelkArray *array = make_array (1, { 2, 4 }, { 2, 4, 4, 4, 5, 5, 7, 9 });
  ZelkArrayHist *hist = nullptr;
  ASSERT_TRUE (zelk_array_calc_flattened_histogram (array, &hist, 0));
  EXPECT_EQ (hist->count, 8u);
  EXPECT_EQ (hist->min, 2);
  EXPECT_EQ (hist->max, 9);
  EXPECT_DOUBLE_EQ (hist->average, 5.0);
  EXPECT_DOUBLE_EQ (hist->stddev, 2.0);
  zelk_array_free_hist (hist);
  // Freeing NULL must log nothing.
  zelk_array_free_hist (nullptr);

  // 0xff is 255 unsigned and -1 signed.
  ZelkArray *edge = make_array (1, { 2 }, { 0xff, 0x01 });
  hist = nullptr;
  ASSERT_TRUE (zelk_array_calc_flattened_histogram (edge, &hist, 0));
  EXPECT_EQ (hist->max, 255);
  // Unsigned, (255 + 1) / 2 = 128; signed, (-1 + 1) / 2 = 0.
  EXPECT_DOUBLE_EQ (hist->average, 128.0);
  zelk_array_free_hist (hist);
  hist = nullptr;
  ASSERT_TRUE (zelk_array_calc_flattened_histogram (edge, &hist, ZELK_ARRAY_HIST_SIGNED));
  EXPECT_EQ (hist->min, -1);
  EXPECT_EQ (hist->max, 1);
  EXPECT_DOUBLE_EQ (hist->average, 0.0);
  zelk_array_free_hist (hist);

  // Unsigned 8-byte values above G_MAXINT64 still order as unsigned.
  ZelkArray *wide =
      make_array (8, { 2 }, { 1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff });
  hist = nullptr;
  ASSERT_TRUE (zelk_array_calc_flattened_histogram (wide, &hist, 0));
  EXPECT_EQ (hist->min, 1);
  EXPECT_EQ (static_cast<guint64> (hist->max), G_MAXUINT64);
  zelk_array_free_hist (hist);
  zelk_array_unref (wide);

  hist = nullptr;
  ZelkArray *empty = zelk_array_new (1);
  // An array with no elements fails silently (no expect follows) and leaves hist NULL.
  EXPECT_FALSE (zelk_array_calc_flattened_histogram (empty, &hist, 0));
  EXPECT_EQ (hist, nullptr);
  for (ZelkArray *a : { array, edge, empty })
    zelk_array_unref (a);
}

TEST (ArrayValues, GetAndSetUintInEachSizeAndOrder)
{
  LogCapture log;
  struct Case {
    guint ele_size;
    ZelkArrayEndianness order;
    guint64 value;
    std::vector<guint8> bytes;  // element 1 as stored
  } cases[] = {
    { 1, ZELK_ARRAY_LE, 0xab, { 0xab } },
    { 2, ZELK_ARRAY_LE, 0x1234, { 0x34, 0x12 } },
    { 2, ZELK_ARRAY_BE, 0x1234, { 0x12, 0x34 } },
    { 4, ZELK_ARRAY_BE, 0x01020304, { 1, 2, 3, 4 } },
    { 8, ZELK_ARRAY_LE, 0xfedcba9876543210, { 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe } },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.ele_size * 10 + c.order);
    ZelkArray *array = zelk_array_new_endian (c.ele_size, c.order);
    ASSERT_TRUE (zelk_array_resize (array, 3));
    // All three elements start at zero, so element 2 reading 0 and element 0 staying 0 after a
    // refused write both mean something.
    memset (at (array, 0), 0, 3 * c.ele_size);
    ASSERT_TRUE (zelk_array_set_uint (array, 1, c.value));
    EXPECT_EQ (std::vector<guint8> (at (array, c.ele_size), at (array, 2 * c.ele_size)), c.bytes);
    guint64 got = 0;
    ASSERT_TRUE (zelk_array_get_uint (array, 1, &got));
    EXPECT_EQ (got, c.value);
    ASSERT_TRUE (zelk_array_get_uint (array, 2, &got));
    EXPECT_EQ (got, 0u);
    if (c.ele_size < 8) {
      // 1 << (8 * size) is the smallest value that does not fit, e.g. 256 for one byte; it is
      // refused without a message and element 0 is left unchanged. Size 8 is skipped because the
      // shift would be 64 bits.
      EXPECT_FALSE (zelk_array_set_uint (array, 0, guint64{ 1 } << (8 * c.ele_size)));
      EXPECT_EQ (*at (array, 0), 0);
    }
    // Index 3 equals the element count, so it fails with a critical naming the bounds check.
    EXPECT_FALSE (zelk_array_get_uint (array, 3, &got));
    log.expect ("index < array->elements");
    EXPECT_FALSE (zelk_array_set_uint (array, 3, 0));
    log.expect ("index < array->elements");
    zelk_array_unref (array);
  }

  // A 3-byte element size has no integer access, and the refusal logs nothing.
  ZelkArray *odd = make_array (3, { 1 }, { 1, 2, 3 });
  guint64 got = 0;
  EXPECT_FALSE (zelk_array_get_uint (odd, 0, &got));
  zelk_array_unref (odd);
}
