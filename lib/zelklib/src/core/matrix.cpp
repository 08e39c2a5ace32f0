// Dense row-major matrices of doubles.
#include "core-private.hpp"

#include <cstring>

#include "zelk/zelk-math.h"

namespace {

ZELK_DEFINE_MODULE_LOGGER(_zelk_matrix_log)
#define matrix_log(level, ...) ZELK_MODULE_LOG(_zelk_matrix_log, level, __VA_ARGS__)

gboolean is_empty(const ZelkCoreMatrix *m)
{
  // The multiply and transpose operations refuse such a matrix and return FALSE.
  return m->rows == 0 || m->cols == 0 || !m->data;
}

gdouble at(const ZelkCoreMatrix *m, guint32 i, guint32 j)
{
  // Row-major: in a 2x3 matrix, element (1,2) sits at index 1*3 + 2 = 5. The index is widened to
  // gsize so the product cannot wrap at 32 bits.
  return m->data[static_cast<gsize>(i) * m->cols + j];
}

}  // namespace

ZelkCoreMatrix *zelk_core_matrix_new(guint rows, guint cols) noexcept
{
  guint64 count;
  // rows x cols must stay below 2^32: a wrapped count would allocate too little.
  if (rows == 0 || cols == 0 || __builtin_mul_overflow(static_cast<guint64>(rows), cols, &count) || count > G_MAXUINT32)
    return nullptr;
  // g_try_new0 returns NULL on failure instead of aborting, so a huge request becomes a NULL
  // result. The storage starts zero-filled.
  gdouble *data = g_try_new0(gdouble, count);
  if (!data)
    return nullptr;
  auto *m = g_new0(ZelkCoreMatrix, 1);
  m->data = data;
  m->rows = rows;
  m->cols = cols;
  return m;
}

void zelk_core_matrix_free(ZelkCoreMatrix *m) noexcept
{
  if (!m)
    return;
  g_free(m->data);
  g_free(m);
}

gboolean zelk_core_matrix_cross_product(const ZelkCoreMatrix *x1, const ZelkCoreMatrix *x2,
                                        ZelkCoreMatrix **res) noexcept
{
  // *res is written only on success. The caller owns the new matrix and frees it with
  // zelk_core_matrix_free.
  g_return_val_if_fail(x1 && x2 && ZELK_DOUBLE_PTR_CHECK(res), FALSE);
  if (is_empty(x1) || is_empty(x2))
    return FALSE;
  if (x1->cols != x2->rows) {
    matrix_log(ZELK_DEBUG_DEBUG, "Incompatible matrix dimensions: [%d, %d] * [%d, %d], must be: [M, N] * [N, O]",
               static_cast<int>(x1->rows), static_cast<int>(x1->cols), static_cast<int>(x2->rows),
               static_cast<int>(x2->cols));
    return FALSE;
  }
  ZelkCoreMatrix *out = zelk_core_matrix_new(x1->rows, x2->cols);
  if (!out)
    return FALSE;
  // For example, a 2x3 times a 3x4 gives a 2x4 result, each entry a sum of 3 products.
  for (guint32 i = 0; i < x1->rows; i++)
    for (guint32 j = 0; j < x2->cols; j++) {
      gdouble sum = 0.0;
      for (guint32 n = 0; n < x1->cols; n++)
        sum += at(x1, i, n) * at(x2, n, j);
      out->data[static_cast<gsize>(i) * out->cols + j] = sum;
    }
  *res = out;
  return TRUE;
}

gboolean zelk_core_matrix_transpose(const ZelkCoreMatrix *m, ZelkCoreMatrix **res) noexcept
{
  g_return_val_if_fail(m && ZELK_DOUBLE_PTR_CHECK(res), FALSE);
  if (is_empty(m))
    return FALSE;
  ZelkCoreMatrix *out = zelk_core_matrix_new(m->cols, m->rows);
  if (!out)
    return FALSE;
  // Element (i,j) moves to (j,i). out->cols equals m->rows, so this is the row-major index of the
  // swapped position.
  for (guint32 i = 0; i < m->rows; i++)
    for (guint32 j = 0; j < m->cols; j++)
      out->data[static_cast<gsize>(j) * out->cols + i] = at(m, i, j);
  *res = out;
  return TRUE;
}

gboolean zelk_core_matrix_copy_vals(ZelkCoreMatrix *m, const gdouble *data) noexcept
{
  g_return_val_if_fail(m && m->data && data, FALSE);
  // Exactly rows*cols doubles are read, so data must hold at least that many.
  memcpy(m->data, data, static_cast<gsize>(m->rows) * m->cols * sizeof(gdouble));
  return TRUE;
}

GString *zelk_core_matrix_print(const ZelkCoreMatrix *m) noexcept
{
  g_return_val_if_fail(m && m->data, NULL);
  // A 2x2 matrix of 1,2,3,4 prints as "[ [ 1.000000, 2.000000], [ 3.000000, 4.000000] ]" plus a
  // newline. The caller frees the GString.
  GString *text = g_string_new("[");
  for (guint32 i = 0; i < m->rows; i++) {
    g_string_append(text, i ? ", [" : " [");
    for (guint32 j = 0; j < m->cols; j++)
      g_string_append_printf(text, j ? ", %f" : " %f", at(m, i, j));
    g_string_append(text, "]");
  }
  g_string_append(text, " ]\n");
  return text;
}
