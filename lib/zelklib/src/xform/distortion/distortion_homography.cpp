// Homographies on distortion maps, and the one of a perspective correction from four
// point pairs.
#include "../xform-private.hpp"

#include "homography_rows.hpp"

ZELK_DEFINE_MODULE_LOGGER(homography_log)
#define LOG(level, ...) ZELK_MODULE_LOG(homography_log, level, __VA_ARGS__)

using Matrix = ZelkXformHomography;

namespace {

// The adjugate is the transposed cofactor matrix, so adj(M) * M = det(M) * I. It is the inverse
// scaled by det, and any nonzero multiple of a homography maps points the same way.
void adjugate_matrix(Matrix *out, const Matrix *in) noexcept
{
  const auto &m = in->data;
  const gdouble a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0], h = m[2][1],
                i = m[2][2];
  *out = {{{e * i - f * h, c * h - b * i, b * f - c * e},
           {f * g - d * i, a * i - c * g, c * d - a * f},
           {d * h - e * g, b * g - a * h, a * e - b * d}}};
}

gdouble determinant(const Matrix *in) noexcept
{
  const auto &m = in->data;
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Products are summed into a temporary, so out may be the same matrix as A or B.
void multiply_matrices(Matrix *out, const Matrix *A, const Matrix *B) noexcept
{
  Matrix tmp = {};
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++)
      for (int k = 0; k < 3; k++)
        tmp.data[r][c] += A->data[r][k] * B->data[k][c];
  *out = tmp;
}

void print_matrix(const Matrix *m) noexcept
{
  const auto &d = m->data;
  LOG(ZELK_DEBUG_DEBUG, "[%f %f %f ; %f %f %f ; %f %f %f]", d[0][0], d[0][1], d[0][2], d[1][0], d[1][1], d[1][2],
      d[2][0], d[2][1], d[2][2]);
}

// Sends the projective basis to points 1, 2 and 4 and (1, 1, 1) to point 3.
void quad_basis_matrix(Matrix *out, const ZelkXformQuad *q) noexcept
{
  // The columns are points 1, 2 and 4 in homogeneous form.
  const Matrix M = {{{q->x1, q->x2, q->x4}, {q->y1, q->y2, q->y4}, {1, 1, 1}}};
  Matrix adj;
  adjugate_matrix(&adj, &M);
  // w solves M w = point 3 up to the factor det(M), which projective scaling absorbs. For the unit
  // square (0,0), (1,0), (1,1), (0,1), w = (-1, 1, 1) and M w = (1, 1, 1), which is point 3.
  gdouble w[3];
  for (int r = 0; r < 3; r++)
    w[r] = adj.data[r][0] * q->x3 + adj.data[r][1] * q->y3 + adj.data[r][2];
  const Matrix weights = {{{w[0], 0, 0}, {0, w[1], 0}, {0, 0, w[2]}}};
  // Scaling each column by its weight keeps points 1, 2 and 4 and now sends (1, 1, 1) to point 3.
  multiply_matrices(out, &M, &weights);
}

// D * adj(S) takes each point of from back to the basis and then on to the matching point of to,
// which gives the map from -> to.
void general2DProjection(Matrix *out, const ZelkXformQuad *from, const ZelkXformQuad *to) noexcept
{
  Matrix S, D, adj_s;
  quad_basis_matrix(&S, from);
  quad_basis_matrix(&D, to);
  adjugate_matrix(&adj_s, &S);
  multiply_matrices(out, &D, &adj_s);
  // Dividing by the last coefficient makes it 1. If it is 0, the matrix stays unscaled, and
  // zelk_xform_homography_apply then rejects it.
  const gdouble norm = out->data[2][2];
  if (norm == 0) {
    LOG(ZELK_DEBUG_WARNING, "res.data[2][2] == 0");
    return;
  }
  for (auto &row : out->data)
    for (gdouble &v : row)
      v /= norm;
}

}  // namespace

extern "C" {

gboolean zelk_xform_homography_apply(ZelkXformDistMap *map, const ZelkXformHomography *H, gint invert) noexcept
{
  g_return_val_if_fail(map && H, FALSE);
  guint width = 0, height = 0;
  if (!zelk_xform_dist_map_get_dimensions(map, &width, &height))
    return FALSE;
  // This check is made on H, before any inversion.
  if (H->data[2][2] == 0) {
    LOG(ZELK_DEBUG_ERROR, "Invalid Homography, last coefficient of matrix cannot be zero");
    return FALSE;
  }
  Matrix G = *H;
  if (invert) {
    LOG(ZELK_DEBUG_DEBUG, "Inverting Homography:");
    print_matrix(H);
    // A singular matrix has no inverse: every coordinate would become infinite or NaN.
    const gdouble det = determinant(H);
    if (det == 0 || !std::isfinite(det)) {
      LOG(ZELK_DEBUG_ERROR, "Invalid Homography, matrix cannot be inverted");
      return FALSE;
    }
    // adj(H) divided by det(H) is the exact inverse of H.
    adjugate_matrix(&G, H);
    for (auto &row : G.data)
      for (gdouble &v : row)
        v /= det;
  }
  LOG(ZELK_DEBUG_DEBUG, "Applying Homography:");
  print_matrix(&G);
  // Each row of the map is rewritten by project_row with G, and rewrite_finished reports the
  // result under this function's name.
  const zelk_xform::Projection projection{G};
  return zelk_xform::rewrite_finished(
      zelk_xform::rewrite_rows(
          map, [&](guint8 *row, guint width) { return zelk_xform::project_row(row, width, projection); }),
      G_STRFUNC);
}

ZelkXformHomography *zelk_xform_calc_perspective(ZelkXformHomography *H, ZelkXformQuad src, ZelkXformQuad dst) noexcept
{
  g_return_val_if_fail(H, NULL);
  LOG(ZELK_DEBUG_DEBUG, "Calculating perspective distortion: %f,%f %f,%f %f,%f %f,%f -> %f,%f %f,%f %f,%f %f,%f",
      src.x1, src.y1, src.x2, src.y2, src.x3, src.y3, src.x4, src.y4, dst.x1, dst.y1, dst.x2, dst.y2, dst.x3, dst.y3,
      dst.x4, dst.y4);
  // dst is passed as from and src as to, so H maps the dst corners onto the src corners. This
  // matches a map that holds a source coordinate for each output pixel.
  general2DProjection(H, &dst, &src);
  return H;
}

gboolean zelk_xform_dist_apply_homography(ZelkXformDistortion *dist, const ZelkXformHomography *H, gint invert) noexcept
{
  g_return_val_if_fail(dist && H, FALSE);
  // The distortion must be in INIT or PROCESSING. After prepare, the state check fails and the map
  // is left as it was.
  return zelk_xform_dist_update_state(dist, ZELK_XFORM_DIST_STATE_PROCESSING) &&
         zelk_xform_homography_apply(dist->map, H, invert);
}

gboolean zelk_xform_dist_perspective_correct(ZelkXformDistortion *dist, ZelkXformQuad src, ZelkXformQuad dst) noexcept
{
  g_return_val_if_fail(dist, FALSE);
  if (!zelk_xform_dist_update_state(dist, ZELK_XFORM_DIST_STATE_PROCESSING))
    return FALSE;
  ZelkXformHomography H;
  zelk_xform_calc_perspective(&H, src, dst);
  // The homography is applied as computed, without inversion.
  return zelk_xform_homography_apply(dist->map, &H, 0);
}

}  // extern "C"
