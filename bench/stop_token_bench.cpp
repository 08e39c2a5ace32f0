// Cost of polling a stop token, against the bare operations it is made of.

#include "bench_ratio.hpp"
#include "dornel/stop_token.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>

namespace {
// Counts every call to the replaced operator new, from any thread; relaxed order suffices for a
// plain counter.
std::atomic<long> g_allocations{0};
}

// Counting replacement of the global allocator; malloc/free pair up by definition.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, so a zero size asks for one byte; null then means only that
    // allocation failed.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Every block here came from malloc in the operator new above, so both delete forms release it
// with free and the sized form ignores its size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void count_allocations(benchmark::State& state, long before) {
    // A total for the whole run, not per iteration, so 0 means the polling loop never allocated.
    state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
}

void BM_IsStoppedNoDeadline(benchmark::State& state) {
    auto token = dornel::StopToken::without_deadline();
    // Read after the token is made, so the token's own allocation is not counted.
    const long before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(token->is_stopped());
    count_allocations(state, before);
}

void BM_RelaxedFlagLoad(benchmark::State& state) {
    std::atomic<bool> flag{false};
    // The baseline for the no-deadline case: a single relaxed atomic load.
    for (auto _ : state) benchmark::DoNotOptimize(flag.load(std::memory_order_relaxed));
}

void BM_IsStoppedWithDeadline(benchmark::State& state) {
    auto token = *dornel::StopToken::create({3600, 0});
    const long before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(token->is_stopped());
    count_allocations(state, before);
}

void BM_ClockGettime(benchmark::State& state) {
    for (auto _ : state) {
        timespec ts;
        // The baseline for the deadline case: one read of the monotonic clock.
        clock_gettime(CLOCK_MONOTONIC, &ts);
        benchmark::DoNotOptimize(ts);
    }
}

}  // namespace

BENCHMARK(BM_IsStoppedNoDeadline);
BENCHMARK(BM_RelaxedFlagLoad);
BENCHMARK(BM_IsStoppedWithDeadline);
BENCHMARK(BM_ClockGettime);

int main(int argc, char** argv) {
    // Each token case is divided by the bare operation it is compared with.
    return bench::run_with_ratios(
        argc, argv,
        {{"BM_IsStoppedNoDeadline", "BM_RelaxedFlagLoad"}, {"BM_IsStoppedWithDeadline", "BM_ClockGettime"}});
}
