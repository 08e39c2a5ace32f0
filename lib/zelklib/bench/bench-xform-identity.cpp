// The identity distortion map of a 4096 x 3072 frame against a plain loop writing the same
// bytes into the same memory.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_ratio.hpp"
#include "zelk/zelk-core.h"
#include "zelk/zelk-xform.h"

namespace {

constexpr guint kWidth = 4096;
constexpr guint kHeight = 3072;

// One map for both, so that both write the same pages.
ZelkXformDistMap *
shared_map ()
{
  static ZelkXformDistMap *map = zelk_xform_dist_map_new (kWidth, kHeight);
  return map;
}

void
BM_SetIdentity (benchmark::State &state)
{
  ZelkXformDistMap *map = shared_map ();
  for (auto _ : state) {
    if (!zelk_xform_dist_map_set_identity (map))
      state.SkipWithError ("identity failed");
    benchmark::DoNotOptimize (zelk_array_get_data (map->array));
    benchmark::ClobberMemory ();
  }
}

void
BM_PlainLoop (benchmark::State &state)
{
  auto *data = static_cast<guint8 *> (zelk_array_get_data (shared_map ()->array));
  for (auto _ : state) {
    // Little-endian host: x int in bytes 2-3, y int in bytes 6-7, fractions 0.
    auto *p = reinterpret_cast<guint64 *> (data);
    for (guint64 y = 0; y < kHeight; y++)
      for (guint64 x = 0; x < kWidth; x++)
        *p++ = x << 16 | y << 48;
    benchmark::DoNotOptimize (data);
    benchmark::ClobberMemory ();
  }
}

BENCHMARK (BM_PlainLoop)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_SetIdentity)->Unit (benchmark::kMillisecond);

}  // namespace

int
main (int argc, char **argv)
{
  zelk_debug_set_active_debug (ZELK_DEBUG_ERROR);  // no debug lines in the timings
  return bench::run_with_ratios (argc, argv, { { "BM_SetIdentity", "BM_PlainLoop" } });
}
