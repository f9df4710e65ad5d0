// Copyright the qxr authors.
// What trace points cost while their classes are off: a function with entry,
// detail, error and exit points against the same function without them, run
// in this process; the ratio shows that an off trace point is one flag test.
#include <benchmark/benchmark.h>

#include <chrono>

#include "support/trace.h"

QXR_TRACE_UNIT();

namespace {

using Clock = std::chrono::steady_clock;

__attribute__((noinline)) int Plain(int value) {
  benchmark::DoNotOptimize(value);
  return value + 1;
}

__attribute__((noinline)) int Traced(int value) {
  QXR_TRC_ENTRY("Traced");
  QXR_TRC_DETAIL("Traced", "value = [%d]", value);
  if (value < 0) QXR_TRC_ERROR("Traced", "negative value %d", value);
  benchmark::DoNotOptimize(value);
  QXR_TRC_EXIT_RC("Traced", value + 1);
  return value + 1;
}

template <int (*F)(int)>
double NanosPerCall(int calls) {
  const Clock::time_point start = Clock::now();
  int sum = 0;
  for (int i = 0; i < calls; ++i) sum += F(i);
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
}

void BM_TracePointsOff(benchmark::State& state) {
  TRC1_Configure(nullptr, nullptr);
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Traced(++i));
  // The baseline, measured here so that both run on the same machine state.
  const double plain = NanosPerCall<Plain>(1000000);
  const double traced = NanosPerCall<Traced>(1000000);
  state.counters["traced_per_plain"] = plain > 0 ? traced / plain : 0;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TracePointsOff);

void BM_NoTracePoints(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Plain(++i));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NoTracePoints);

}  // namespace

BENCHMARK_MAIN();
