/* Numeric helpers and small dense matrices of doubles. */
#ifndef ZELK_MATH_H
#define ZELK_MATH_H

#include <glib.h>
#include <zelk/zelk-macros.h>

G_BEGIN_DECLS
ZELK_PUBLIC_BEGIN

/* Fixed point: raw / scale. Out-of-range products saturate to the gint32 range. */
guint32 zelk_math_double_to_raw (guint scale, gdouble value) ZELK_NOEXCEPT;
/* raw_to_double takes a gint32 while double_to_raw returns a guint32, so a saturated negative raw
   travels as a bit pattern; with scale 1000, the raw 1500 gives 1500 / 1000 = 1.5. */
gdouble zelk_math_raw_to_double (gint32 raw, guint scale) ZELK_NOEXCEPT;
gdouble zelk_math_log_base_x (guint base, gdouble value) ZELK_NOEXCEPT;
gdouble zelk_math_interpolate (gdouble x0, gdouble y0, gdouble x1, gdouble y1,
                               gdouble x) ZELK_NOEXCEPT;
void zelk_math_approx_double (gint max_den, gint32 *numerator, gint32 *denominator,
                              gdouble value) ZELK_NOEXCEPT;

gdouble zelk_math_sin_deg (gdouble deg) ZELK_NOEXCEPT;
gdouble zelk_math_cos_deg (gdouble deg) ZELK_NOEXCEPT;
gdouble zelk_math_tan_deg (gdouble deg) ZELK_NOEXCEPT;
gdouble zelk_math_atan2_deg (gdouble y, gdouble x) ZELK_NOEXCEPT;

gint zelk_math_abs (gint x) ZELK_NOEXCEPT;
gdouble zelk_math_fabs (gdouble x) ZELK_NOEXCEPT;
gdouble zelk_math_pow (gdouble base, gdouble exponent) ZELK_NOEXCEPT;
gdouble zelk_math_round (gdouble x) ZELK_NOEXCEPT;
gdouble zelk_math_sqrt (gdouble x) ZELK_NOEXCEPT;
/* The integer part is the first parameter, the reverse of the C library's modf(x, iptr). */
gdouble zelk_math_modf (gdouble *integer_part, gdouble x) ZELK_NOEXCEPT;
gdouble zelk_math_sin (gdouble x) ZELK_NOEXCEPT;
gdouble zelk_math_cos (gdouble x) ZELK_NOEXCEPT;
gdouble zelk_math_tan (gdouble x) ZELK_NOEXCEPT;
gdouble zelk_math_atan2 (gdouble y, gdouble x) ZELK_NOEXCEPT;
gdouble zelk_math_ceil (gdouble x) ZELK_NOEXCEPT;
gdouble zelk_math_floor (gdouble x) ZELK_NOEXCEPT;

/* Row-major rows x cols doubles; element (i, j) is data[i * cols + j]. */
typedef struct {
  gdouble *data;
  guint32 rows;
  guint32 cols;
} ZelkCoreMatrix;

ZelkCoreMatrix *zelk_core_matrix_new (guint rows, guint cols) ZELK_NOEXCEPT;
void zelk_core_matrix_free (ZelkCoreMatrix *m) ZELK_NOEXCEPT;
/* The gboolean reports whether it succeeded; the result matrix comes back through res. */
gboolean zelk_core_matrix_cross_product (const ZelkCoreMatrix *x1, const ZelkCoreMatrix *x2,
                                         ZelkCoreMatrix **res) ZELK_NOEXCEPT;
gboolean zelk_core_matrix_transpose (const ZelkCoreMatrix *m, ZelkCoreMatrix **res) ZELK_NOEXCEPT;
/* No length is passed, so data must hold at least rows * cols doubles, for example 6 for a 2 x 3
   matrix. */
gboolean zelk_core_matrix_copy_vals (ZelkCoreMatrix *m, const gdouble *data) ZELK_NOEXCEPT;
GString *zelk_core_matrix_print (const ZelkCoreMatrix *m) ZELK_NOEXCEPT;

ZELK_PUBLIC_END
G_END_DECLS

#endif /* ZELK_MATH_H */
