// Four or eight elements at a time where the processor has AVX2 or AVX-512, one at a time
// otherwise. The wide paths keep the element path's operations in its order and the file is
// built without contraction into fused multiply-adds, so every result is the same bit for bit
// as the element path's. On little-endian x86 an element's two 32-bit halves are its
// coordinates as 16.16 fixed point, and a NaN result, which has no coding, is left to the
// element path, which stops at it.
#include "homography_rows.hpp"

#if defined(__x86_64__)
#if defined(__clang__)
// glibc 2.36's header spells the C type, which clang's C++ does not know.
#define _Bool bool
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
// GCC 12 warns of its own AVX-512 intrinsics' undefined pass-through operands.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace zelk_xform {
namespace {

guint project_elements(guint8 *row, guint width, const Projection &p) noexcept
{
  return rewrite_elements(row, 0, width, p);
}

#if defined(__x86_64__)
// A coordinate's 16.16 coding in one step: trunc(v * 65536) holds the integer part and the
// fraction together, except that a negative value's fraction is stored apart in two's
// complement, which makes its integer part one more.
__attribute__((target("avx2"))) inline __m128i encode_four(__m256d v) noexcept
{
  v = _mm256_min_pd(_mm256_max_pd(v, _mm256_set1_pd(G_MININT16)), _mm256_set1_pd(kDistMax));
  const __m128i fixed = _mm256_cvttpd_epi32(_mm256_mul_pd(v, _mm256_set1_pd(65536.0)));
  const __m128i no_fraction = _mm_cmpeq_epi32(_mm_and_si128(fixed, _mm_set1_epi32(0xFFFF)), _mm_setzero_si128());
  const __m128i negative = _mm_srai_epi32(fixed, 31);
  return _mm_add_epi32(fixed, _mm_and_si128(_mm_andnot_si128(no_fraction, negative), _mm_set1_epi32(0x10000)));
}

// One row of the matrix in every lane, and a·X + b·Y + c with it.
struct RowOfFour {
  __m256d a, b, c;
};

__attribute__((target("avx2"))) inline RowOfFour broadcast_row(const gdouble (&row)[3]) noexcept
{
  return {_mm256_set1_pd(row[0]), _mm256_set1_pd(row[1]), _mm256_set1_pd(row[2])};
}

__attribute__((target("avx2"))) inline __m256d affine_four(const RowOfFour &r, __m256d X, __m256d Y) noexcept
{
  return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(r.a, X), _mm256_mul_pd(r.b, Y)), r.c);
}

// Four elements at a time.
__attribute__((target("avx2"))) guint project_row_avx2(guint8 *row, guint width, const Projection &p) noexcept
{
  const RowOfFour top = broadcast_row(p.m.data[0]), middle = broadcast_row(p.m.data[1]),
                  bottom = broadcast_row(p.m.data[2]);
  const __m256d unit = _mm256_set1_pd(1.0 / 65536.0);
  const __m256i xs_then_ys = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  guint x = 0;
  for (; x + 4 <= width; x += 4) {
    auto *ptr = reinterpret_cast<__m256i *>(row + static_cast<gsize>(x) * ZELK_XFORM_DIST_ELEMENT_SIZE);
    const __m256i fixed = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(ptr), xs_then_ys);
    const __m256d X = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(fixed)), unit);
    const __m256d Y = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(fixed, 1)), unit);
    const __m256d w = affine_four(bottom, X, Y);
    const __m256d nx = _mm256_div_pd(affine_four(top, X, Y), w);
    const __m256d ny = _mm256_div_pd(affine_four(middle, X, Y), w);
    // NaN has no coding: the element path finds the element and stops there.
    const __m256d nan = _mm256_cmp_pd(nx, ny, _CMP_UNORD_Q);
    if (!_mm256_testz_pd(nan, nan))
      break;
    const __m128i ex = encode_four(nx), ey = encode_four(ny);
    _mm256_storeu_si256(ptr, _mm256_setr_m128i(_mm_unpacklo_epi32(ex, ey), _mm_unpackhi_epi32(ex, ey)));
  }
  return rewrite_elements(row, x, width, p);
}

// Eight elements at a time.
__attribute__((target("avx512f"))) inline __m256i encode_eight(__m512d v) noexcept
{
  v = _mm512_min_pd(_mm512_max_pd(v, _mm512_set1_pd(G_MININT16)), _mm512_set1_pd(kDistMax));
  const __m256i fixed = _mm512_cvttpd_epi32(_mm512_mul_pd(v, _mm512_set1_pd(65536.0)));
  const __m256i no_fraction =
      _mm256_cmpeq_epi32(_mm256_and_si256(fixed, _mm256_set1_epi32(0xFFFF)), _mm256_setzero_si256());
  const __m256i negative = _mm256_srai_epi32(fixed, 31);
  return _mm256_add_epi32(fixed,
                          _mm256_and_si256(_mm256_andnot_si256(no_fraction, negative), _mm256_set1_epi32(0x10000)));
}

__attribute__((target("avx512f"))) inline __m512d affine_eight(const gdouble (&r)[3], __m512d X, __m512d Y) noexcept
{
  return _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(r[0]), X), _mm512_mul_pd(_mm512_set1_pd(r[1]), Y)),
                       _mm512_set1_pd(r[2]));
}

__attribute__((target("avx512f"))) guint project_row_avx512(guint8 *row, guint width, const Projection &p) noexcept
{
  const auto &g = p.m.data;
  const __m512i xs_then_ys = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m512i interleave = _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  const __m512d unit = _mm512_set1_pd(1.0 / 65536.0);
  guint x = 0;
  for (; x + 8 <= width; x += 8) {
    guint8 *ptr = row + static_cast<gsize>(x) * ZELK_XFORM_DIST_ELEMENT_SIZE;
    const __m512i fixed = _mm512_permutexvar_epi32(xs_then_ys, _mm512_loadu_si512(ptr));
    const __m512d X = _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(fixed)), unit);
    const __m512d Y = _mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(fixed, 1)), unit);
    const __m512d w = affine_eight(g[2], X, Y);
    const __m512d nx = _mm512_div_pd(affine_eight(g[0], X, Y), w);
    const __m512d ny = _mm512_div_pd(affine_eight(g[1], X, Y), w);
    if (_mm512_cmp_pd_mask(nx, ny, _CMP_UNORD_Q))
      break;
    const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(encode_eight(nx)), encode_eight(ny), 1);
    _mm512_storeu_si512(ptr, _mm512_permutexvar_epi32(interleave, both));
  }
  return rewrite_elements(row, x, width, p);
}
#endif

using RowKernel = guint (*)(guint8 *, guint, const Projection &);

// What glibc reports usable, so that its hwcaps tunable can narrow the choice.
RowKernel widest_kernel() noexcept
{
#if defined(__x86_64__)
  if (CPU_FEATURE_ACTIVE(AVX512F))
    return project_row_avx512;
  if (CPU_FEATURE_ACTIVE(AVX2))
    return project_row_avx2;
#endif
  return project_elements;
}

}  // namespace

guint project_row(guint8 *row, guint width, const Projection &p) noexcept
{
  static const RowKernel kernel = widest_kernel();
  return kernel(row, width, p);
}

}  // namespace zelk_xform
