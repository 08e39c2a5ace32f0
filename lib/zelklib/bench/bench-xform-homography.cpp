// A homography over a 4096 x 3072 map against OpenCV's perspectiveTransform of the same points
// with the same matrix, both on one thread. Each iteration applies the matrix and then its
// inverse, so the coordinates stay in the frame; ours also decodes and encodes fixed point.
// Ours takes the widest row path the processor has; GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F
// measures the AVX2 one, -AVX512F,-AVX2 the element one.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <vector>

#include "bench_ratio.hpp"
#include "zelk/zelk-core.h"
#include "zelk/zelk-xform.h"

namespace {

constexpr guint kWidth = 4096;
constexpr guint kHeight = 3072;

ZelkXformHomography
perspective ()
{
  ZelkXformHomography H;
  zelk_xform_calc_perspective (&H, ZelkXformQuad{ 0, 0, 4096, 0, 4096, 3072, 0, 3072 },
                               ZelkXformQuad{ 40, 30, 4000, 60, 3950, 3000, 20, 3060 });
  return H;
}

void
BM_HomographyApply (benchmark::State &state)
{
  ZelkXformDistMap *map = zelk_xform_dist_map_new (kWidth, kHeight);
  zelk_xform_dist_map_set_identity (map);
  const ZelkXformHomography H = perspective ();
  for (auto _ : state) {
    if (!zelk_xform_homography_apply (map, &H, 0) || !zelk_xform_homography_apply (map, &H, 1))
      state.SkipWithError ("homography failed");
    benchmark::ClobberMemory ();
  }
  zelk_xform_dist_map_free (map);
}

void
BM_PerspectiveTransform (benchmark::State &state)
{
  cv::setNumThreads (1);
  std::vector<cv::Point2d> points;
  points.reserve (static_cast<size_t> (kWidth) * kHeight);
  for (guint y = 0; y < kHeight; y++)
    for (guint x = 0; x < kWidth; x++)
      points.emplace_back (x, y);
  std::vector<cv::Point2d> moved (points.size ());
  const ZelkXformHomography H = perspective ();
  const cv::Matx33d forward (&H.data[0][0]);
  const cv::Matx33d inverse = forward.inv ();
  for (auto _ : state) {
    cv::perspectiveTransform (points, moved, forward);
    cv::perspectiveTransform (moved, points, inverse);
    benchmark::DoNotOptimize (points.data ());
    benchmark::ClobberMemory ();
  }
}

BENCHMARK (BM_PerspectiveTransform)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_HomographyApply)->Unit (benchmark::kMillisecond);

}  // namespace

int
main (int argc, char **argv)
{
  zelk_debug_set_active_debug (ZELK_DEBUG_ERROR);  // no debug lines in the timings
  return bench::run_with_ratios (argc, argv, { { "BM_HomographyApply", "BM_PerspectiveTransform" } });
}
