// Hot paths of the core types: batch hand-off between two tasks over a Chan, metric name
// checks, per-second sums, and the payload number form.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <thread>

#include "core/chan.h"
#include "core/textfmt.h"
#include "metric/observation.h"
#include "metric/telemetry.h"

namespace plx::core {
namespace {

constexpr size_t kBatchSize = 64;

metric::ObservationBatch MakeBatch() {
  metric::ObservationBatch b;
  b.reserve(kBatchSize);
  // Names short enough to be stored inline, so that copying a batch costs one
  // allocation and the figure stays about the channel.
  for (size_t i = 0; i < kBatchSize; ++i)
    b.push_back(metric::Observation{i, "cpu.user." + std::to_string(i), 1.0 * i,
                                    metric::kTypeCounter, Ts(1700000000), 0});
  return b;
}

// One item is one batch of 64 observations: a producer thread sends, this thread receives.
void BM_ChanBatchHandoff(benchmark::State& state) {
  auto ch = MakeChan<metric::ObservationBatch>(static_cast<size_t>(state.range(0)));
  const metric::ObservationBatch tmpl = MakeBatch();
  const int64_t n = static_cast<int64_t>(state.max_iterations);
  std::thread producer([&] {
    for (int64_t i = 0; i < n; ++i) ch->Send(metric::ObservationBatch(tmpl));
    ch->Close();
  });
  for (auto _ : state) {
    std::optional<metric::ObservationBatch> b = ch->Recv();
    benchmark::DoNotOptimize(b);
  }
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
// CPU time is that of the whole process (both threads), which a busy machine does not inflate.
BENCHMARK(BM_ChanBatchHandoff)
    ->Arg(1024)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(0.5);

// The same hand-off received through a Select over the batch queue and a quit queue, the
// shape of a task that also watches for shutdown.
void BM_SelectBatchHandoff(benchmark::State& state) {
  auto ch = MakeChan<metric::ObservationBatch>(static_cast<size_t>(state.range(0)));
  auto quit = MakeChan<Unit>(0);
  const metric::ObservationBatch tmpl = MakeBatch();
  const int64_t n = static_cast<int64_t>(state.max_iterations);
  std::thread producer([&] {
    for (int64_t i = 0; i < n; ++i) ch->Send(metric::ObservationBatch(tmpl));
  });
  metric::ObservationBatch b;
  Unit u;
  bool ok = false;
  for (auto _ : state) {
    int which = Select(OnRecv(ch, b, ok), OnRecv(quit, u, ok));
    benchmark::DoNotOptimize(which);
    benchmark::DoNotOptimize(b);
  }
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SelectBatchHandoff)
    ->Arg(1024)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(0.5);

// The producer's own cost per batch: copy the template, then destroy it.
void BM_BatchCopyBaseline(benchmark::State& state) {
  const metric::ObservationBatch tmpl = MakeBatch();
  for (auto _ : state) {
    metric::ObservationBatch b(tmpl);
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BatchCopyBaseline);

void BM_ValidMetricName30(benchmark::State& state) {
  const std::string name = "agents.plx_aggregator.beacon_1";  // 30 bytes
  bool ok = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name.data());
    ok = metric::ValidMetricName(name);
    benchmark::DoNotOptimize(ok);
  }
  if (!ok || name.size() != 30) state.SkipWithError("benchmark name must be a valid 30-byte name");
}
BENCHMARK(BM_ValidMetricName30);

// A new second every call, as samples mostly arrive; the vector is trimmed as the
// accumulator trims it after each snapshot.
void BM_SumDataPointInOrder(benchmark::State& state) {
  metric::ObservationVector v(1, "m", metric::kTypeCounter);
  uint32_t ts = 1700000000;
  for (auto _ : state) {
    v.SumDataPoint(1.0, Ts(ts++));
    if (v.GetPoints().size() >= 120) v.FlushN(60);
  }
  benchmark::DoNotOptimize(v.Sum());
}
BENCHMARK(BM_SumDataPointInOrder);

// Many samples of the same (newest) second on a minute of points.
void BM_SumDataPointSameSecond(benchmark::State& state) {
  metric::ObservationVector v(1, "m", metric::kTypeCounter);
  for (uint32_t t = 0; t < 60; ++t) v.AddDataPoint(0, Ts(1700000000 + t));
  const Ts last(1700000059);
  for (auto _ : state) v.SumDataPoint(1.0, last);
  benchmark::DoNotOptimize(v.Sum());
}
BENCHMARK(BM_SumDataPointSameSecond);

void BM_AppendPayloadDouble(benchmark::State& state) {
  const double values[] = {0, 1, 42.5, 0.1, 3.14159265358979, 1234567.891, 1e-7, 6.02e23};
  std::string out;
  out.reserve(64);
  size_t i = 0;
  for (auto _ : state) {
    out.clear();
    AppendPayloadDouble(out, values[i++ & 7]);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendPayloadDouble);

}  // namespace
}  // namespace plx::core

BENCHMARK_MAIN();
