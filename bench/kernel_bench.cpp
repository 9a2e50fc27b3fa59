// The bare sampling loop on one thread, in nanoseconds per point: what every guard adds its cost
// to.
#include <benchmark/benchmark.h>

#include "core/sampling.hpp"

namespace {

// Shown with an SI prefix, so "12.5n" is 12.5 nanoseconds per point.
void set_time_per_point(benchmark::State& state, int quota) {
    state.counters["time_per_point"] = benchmark::Counter(
        static_cast<double>(quota),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SamplePointsEmptyHitStep(benchmark::State& state) {
    const int quota = static_cast<int>(state.range(0));
    for (auto _ : state) {
        sample_points(1, quota, [] {});
    }
    set_time_per_point(state, quota);
}

void BM_SamplePointsCountingHitStep(benchmark::State& state) {
    const int quota = static_cast<int>(state.range(0));
    for (auto _ : state) {
        int hits = 0;
        sample_points(1, quota, [&hits] { ++hits; });
        benchmark::DoNotOptimize(hits);
    }
    set_time_per_point(state, quota);
}

}  // namespace

BENCHMARK(BM_SamplePointsEmptyHitStep)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SamplePointsCountingHitStep)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
