/* Numeric helpers and matrices. */
#include <math.h>

#include <zelk/zelk-math.h>

#include "ztest.h"

static void
approx_double_table (void)
{
  /* sqrt 2 with a denominator of at most 10 gives 7/5 = 1.4, and pi gives 311/99 with 100 and
     355/113 with 1000. A limit of 2 turns 0.75 into 1/1, and a limit of 1 turns 2.5 into 2/1.
     Outside the documented range, a negative value keeps its sign on the numerator, NaN and
     max_den 0 give 0/1, and infinity gives G_MAXINT32/1. */
  static const struct {
    gint max_den;
    double value;
    gint32 num, den;
  } rows[] = {
    { 10, 0.5, 1, 2 },
    { 10, 2.0 / 3.0, 2, 3 },
    { 10, 0.1, 1, 10 },
    { 10, 0.0, 0, 1 },
    { 10, G_SQRT2, 7, 5 },
    { 100, G_PI, 311, 99 },
    { 1000, G_PI, 355, 113 },
    { 2, 0.75, 1, 1 },
    { 1, 2.5, 2, 1 },
    { 1, 1.0, 1, 1 },
    { 65536, 0.25, 1, 4 },
    { 16, 3.0, 3, 1 },
    /* outside the documented range */
    { 0, 0.5, 0, 1 },
    { 10, -0.5, -1, 2 },
    { 10, NAN, 0, 1 },
    { 10, INFINITY, G_MAXINT32, 1 },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++) {
    /* -99 reveals an output the function never wrote. */
    gint32 num = -99, den = -99;
    zelk_math_approx_double (rows[i].max_den, &num, &den, rows[i].value);
    if (num != rows[i].num || den != rows[i].den)
      zt_fail (__FILE__, __LINE__, "%g with max_den %d: %d/%d, expected %d/%d", rows[i].value,
               rows[i].max_den, num, den, rows[i].num, rows[i].den);
  }
}

static void
fixed_point_table (void)
{
  /* The raw value is value times scale, rounded half away from zero and saturated to gint32. For
     example, 0.5 * 253 = 126.5 gives 127, -0.5 * 255 = -127.5 gives -128, and 40000 * 65536 =
     2621440000 exceeds G_MAXINT32, so it becomes 0x7FFFFFFF. */
  static const struct {
    guint scale;
    double value;
    guint32 raw;
  } rows[] = {
    { 16384, 0.5, 8192 },
    { 253, 0.5, 127 },             /* 126.5 goes away from zero */
    { 16384, -0.25, 0xFFFFF000u }, /* -4096 in two's complement */
    { 65536, 1.0, 65536 },
    { 255, -0.5, (guint32) -128 },
    /* out of the gint32 range: saturated */
    { 65536, 40000.0, 0x7FFFFFFFu },
    { 65536, -40000.0, 0x80000000u },
    { 16384, NAN, 0 },
  };
  for (gsize i = 0; i < G_N_ELEMENTS (rows); i++)
    ZT_EQ_UINT (zelk_math_double_to_raw (rows[i].scale, rows[i].value), rows[i].raw);
  /* The reverse divides raw by scale: -4096 / 16384 = -0.25, and a scale of 0 gives infinity. */
  ZT_CHECK (zelk_math_raw_to_double (-4096, 16384) == -0.25);
  ZT_CHECK (zelk_math_raw_to_double (255, 255) == 1.0);
  ZT_CHECK (isinf (zelk_math_raw_to_double (1, 0)));
}

static void
scalar_functions (void)
{
  /* With the first and third arguments equal, the expected result is the second argument, 10. The
     next call expects 25 at 2.5, on a line from 0 to 10 mapped to 0 to 100. */
  ZT_CHECK (zelk_math_interpolate (1, 10, 1, 20, 5) == 10);
  ZT_CHECK (zelk_math_interpolate (0, 0, 10, 100, 2.5) == 25);
  /* G_MININT has no positive counterpart in gint, and the expected result is G_MININT itself. */
  ZT_EQ_INT (zelk_math_abs (G_MININT), G_MININT);
  ZT_EQ_INT (zelk_math_abs (-7), 7);
  ZT_EQ_INT (zelk_math_abs (G_MAXINT), G_MAXINT);
  ZT_CHECK (fabs (zelk_math_log_base_x (2, 1024.0) - 10.0) < 1e-12);
  ZT_CHECK (fabs (zelk_math_sin_deg (30.0) - 0.5) < 1e-12);
  ZT_CHECK (fabs (zelk_math_cos_deg (60.0) - 0.5) < 1e-12);
  ZT_CHECK (fabs (zelk_math_tan_deg (45.0) - 1.0) < 1e-12);
  ZT_CHECK (fabs (zelk_math_atan2_deg (1.0, 1.0) - 45.0) < 1e-12);
  /* Halves round away from zero in both directions. */
  ZT_CHECK (zelk_math_round (2.5) == 3.0 && zelk_math_round (-2.5) == -3.0);
  /* A plain comparison with 0.0 cannot tell -0.0 apart, so the sign bit is tested directly. */
  ZT_CHECK (signbit (zelk_math_fabs (-0.0)) == 0);
  ZT_CHECK (isnan (zelk_math_sqrt (-1.0)));
  double whole = 0;
  ZT_CHECK (zelk_math_modf (&whole, 3.25) == 0.25 && whole == 3.0);
  /* A NULL pointer for the whole part is accepted, and the fraction keeps the input's sign. */
  ZT_CHECK (zelk_math_modf (NULL, -1.5) == -0.5);
  ZT_CHECK (zelk_math_ceil (1.2) == 2.0 && zelk_math_floor (-1.2) == -2.0);
  ZT_CHECK (zelk_math_pow (2.0, 10.0) == 1024.0);
  ZT_CHECK (zelk_math_atan2 (0.0, -1.0) == G_PI);
}

/* Builds a matrix from row-major values and fails the case if the copy is refused. */
static ZelkCoreMatrix *
matrix (guint rows, guint cols, const double *values)
{
  ZelkCoreMatrix *m = zelk_core_matrix_new (rows, cols);
  ZT_CHECK (zelk_core_matrix_copy_vals (m, values));
  return m;
}

static void
matrix_product (void)
{
  const double a[] = { 1, 2, 3, 4, 5, 6 };
  const double b[] = { 7, 8, 9, 10, 11, 12 };
  ZelkCoreMatrix *x1 = matrix (2, 3, a);
  ZelkCoreMatrix *x2 = matrix (3, 2, b);
  ZelkCoreMatrix *res = NULL;
  /* 2x3 times 3x2 gives 2x2, row-major: 1*7 + 2*9 + 3*11 = 58, 1*8 + 2*10 + 3*12 = 64, 4*7 + 5*9 +
     6*11 = 139 and 4*8 + 5*10 + 6*12 = 154. */
  ZT_CHECK (zelk_core_matrix_cross_product (x1, x2, &res));
  ZT_EQ_INT (res->rows, 2);
  ZT_EQ_INT (res->cols, 2);
  const double expected[] = { 58, 64, 139, 154 };
  ZT_EQ_MEM (res->data, expected, sizeof expected);

  ZelkCoreMatrix *again = res;
  ZT_CHECK (!zelk_core_matrix_cross_product (x1, x2, &again)); /* must point to NULL */
  ZT_GLIB_LOG_IS ("CRITICAL zelk_core_matrix_cross_product: assertion 'x1 && x2 && "
                  "ZELK_DOUBLE_PTR_CHECK(res)' failed\n");

  ZelkCoreMatrix *none = NULL;
  zt_debug_begin ();
  /* x1 times itself is 2x3 by 2x3; the inner sizes 3 and 2 differ, so the product is refused with
     a debug message and none stays NULL. */
  ZT_CHECK (!zelk_core_matrix_cross_product (x1, x1, &none));
  gchar *text = zt_debug_end ();
  ZT_EQ_STR (text, "DEBUG zelk_core_matrix_cross_product: Incompatible matrix dimensions: "
                   "[2, 3] * [2, 3], must be: [M, N] * [N, O]\n");
  g_free (text);
  ZT_EQ_PTR (none, NULL);

  ZelkCoreMatrix empty = { NULL, 0, 3 };
  /* A hand-built matrix with no data is refused as well. */
  ZT_CHECK (!zelk_core_matrix_cross_product (&empty, x2, &none));
  zelk_core_matrix_free (res);
  zelk_core_matrix_free (x1);
  zelk_core_matrix_free (x2);
}

static void
matrix_transpose_and_print (void)
{
  const double a[] = { 1, 2, 3, 4, 5, 6 };
  ZelkCoreMatrix *m = matrix (2, 3, a);
  ZelkCoreMatrix *t = NULL;
  ZT_CHECK (zelk_core_matrix_transpose (m, &t));
  ZT_EQ_INT (t->rows, 3);
  ZT_EQ_INT (t->cols, 2);
  /* The transpose is stored row-major, so column 0 of the source, 1 and 4, becomes the first row. */
  const double expected[] = { 1, 4, 2, 5, 3, 6 };
  ZT_EQ_MEM (t->data, expected, sizeof expected);

  GString *text = zelk_core_matrix_print (m);
  ZT_EQ_STR (text->str, "[ [ 1.000000, 2.000000, 3.000000], [ 4.000000, 5.000000, 6.000000] ]\n");
  g_string_free (text, TRUE);
  const double square[] = { 1, 2, 3, 4 };
  ZelkCoreMatrix *s = matrix (2, 2, square);
  text = zelk_core_matrix_print (s);
  ZT_EQ_STR (text->str, "[ [ 1.000000, 2.000000], [ 3.000000, 4.000000] ]\n");
  g_string_free (text, TRUE);

  ZT_CHECK (!zelk_core_matrix_transpose (NULL, &t));
  ZT_EQ_PTR (zelk_core_matrix_print (NULL), NULL);
  /* A NULL source array is refused even when the matrix is valid. */
  ZT_CHECK (!zelk_core_matrix_copy_vals (s, NULL));
  ZT_GLIB_LOG_IS ("CRITICAL zelk_core_matrix_transpose: assertion 'm && "
                  "ZELK_DOUBLE_PTR_CHECK(res)' failed\n"
                  "CRITICAL zelk_core_matrix_print: assertion 'm && m->data' failed\n"
                  "CRITICAL zelk_core_matrix_copy_vals: assertion 'm && m->data && data' failed\n");
  zelk_core_matrix_free (s);
  zelk_core_matrix_free (t);
  zelk_core_matrix_free (m);
  zelk_core_matrix_free (NULL);
}

static void
matrix_sizes (void)
{
  /* A zero in either dimension gives NULL. */
  ZT_EQ_PTR (zelk_core_matrix_new (0, 3), NULL);
  ZT_EQ_PTR (zelk_core_matrix_new (3, 0), NULL);
  /* rows x cols of 2^32 would wrap to 0 in 32 bits */
  ZT_EQ_PTR (zelk_core_matrix_new (65536, 65536), NULL);
  /* G_MAXUINT * 2 is also too large, and NULL comes back. */
  ZT_EQ_PTR (zelk_core_matrix_new (G_MAXUINT, 2), NULL);
  ZelkCoreMatrix *m = zelk_core_matrix_new (1, 5);
  /* A new matrix starts filled with zeros. */
  for (int i = 0; i < 5; i++)
    ZT_CHECK (m->data[i] == 0.0);
  zelk_core_matrix_free (m);
}

const ZtCase zt_cases[] = {
  { "Math", "ApproxDoubleTable", approx_double_table },
  { "Math", "FixedPointTable", fixed_point_table },
  { "Math", "ScalarFunctions", scalar_functions },
  { "Math", "MatrixProduct", matrix_product },
  { "Math", "MatrixTransposeAndPrint", matrix_transpose_and_print },
  { "Math", "MatrixSizes", matrix_sizes },
  { NULL, NULL, NULL },
};
