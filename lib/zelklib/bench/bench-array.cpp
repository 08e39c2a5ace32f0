// Byte swap and sparse-to-contiguous copy of a 64 MiB array, each against memcpy of
// the same bytes measured in the same run; the ratios are printed at the end. The swap works
// in place on pages already touched, so its baseline copies into a buffer kept across
// iterations; the packed copy fills a new array each time, so its baseline copies into a
// buffer allocated each iteration and pays the same first-touch faults.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench_ratio.hpp"
#include "zelk/zelk-core.h"

namespace {

constexpr guint kBytes = 64u << 20;
constexpr guint kRowBytes = 16384;
constexpr guint kRows = kBytes / kRowBytes;
constexpr guint kRowPadding = 64;

void
BM_Memcpy (benchmark::State &state)
{
  std::vector<guint8> src (kBytes, 1), dst (kBytes);
  for (auto _ : state) {
    memcpy (dst.data (), src.data (), kBytes);
    benchmark::DoNotOptimize (dst.data ());
    benchmark::ClobberMemory ();
  }
  state.SetBytesProcessed (state.iterations () * kBytes);
}

void
BM_MemcpyFresh (benchmark::State &state)
{
  std::vector<guint8> src (kBytes, 1);
  for (auto _ : state) {
    auto *dst = static_cast<guint8 *> (g_malloc (kBytes));
    memcpy (dst, src.data (), kBytes);
    benchmark::DoNotOptimize (dst);
    benchmark::ClobberMemory ();
    g_free (dst);
  }
  state.SetBytesProcessed (state.iterations () * kBytes);
}

void
BM_ArrayByteSwap (benchmark::State &state)
{
  ZelkArray *arr = zelk_array_new (4);
  zelk_array_resize (arr, kBytes / 4);
  memset (zelk_array_get_data (arr), 1, kBytes);
  bool big = false;
  for (auto _ : state) {
    big = !big;
    zelk_array_swap_endianness (arr, big ? ZELK_ARRAY_BE : ZELK_ARRAY_LE);
    benchmark::ClobberMemory ();
  }
  state.SetBytesProcessed (state.iterations () * kBytes);
  zelk_array_unref (arr);
}

void
BM_SparseToContiguous (benchmark::State &state)
{
  const guint stride = kRowBytes + kRowPadding;
  ZelkMemory *mem = zelk_allocator_alloc (nullptr, static_cast<gsize> (stride) * kRows);
  gpointer data = nullptr;
  zelk_memory_map_data (mem, &data);
  memset (data, 1, static_cast<gsize> (stride) * kRows);
  guint dims[] = { kRows, kRowBytes / 4 };
  guint strides[] = { 0, stride };
  ZelkArray *sparse = zelk_array_new_take_full (mem, 4, 2, dims, strides, 0, ZELK_ARRAY_LE);
  for (auto _ : state) {
    ZelkArray *packed = zelk_array_sparse_to_contiguous (sparse);
    benchmark::DoNotOptimize (packed);
    zelk_array_unref (packed);
  }
  state.SetBytesProcessed (state.iterations () * kBytes);
  zelk_array_unref (sparse);
}

BENCHMARK (BM_Memcpy)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_MemcpyFresh)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ArrayByteSwap)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_SparseToContiguous)->Unit (benchmark::kMillisecond);

}  // namespace

int
main (int argc, char **argv)
{
  zelk_debug_set_active_debug (ZELK_DEBUG_ERROR);  // no debug lines in the timings
  return bench::run_with_ratios (
      argc, argv, { { "BM_ArrayByteSwap", "BM_Memcpy" }, { "BM_SparseToContiguous", "BM_MemcpyFresh" } });
}
