// Cost of packing and unpacking a full work unit: 120 000 series of 60 points, the most a
// unit holds. Each iteration handles the whole unit, so the runs are kept to a few
// iterations. Run from a Release build:
//   build/release/bench/payload/payload_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>

#include "compress/gzip.h"
#include "payload/json_reader.h"
#include "payload/json_writer.h"
#include "payload/series_codec.h"

namespace plx::payload {
namespace {

constexpr size_t kSeries = 120000;
constexpr size_t kPoints = 60;
constexpr size_t kSeriesPerHost = 600;
constexpr uint32_t kMinute = 1700000040;

// Values like those the agent sends: per-second rates of counters (often n/60 with long
// fractions), small integers, timer values in milliseconds, large byte counts.
double RealisticValue(std::mt19937& rng, size_t series) {
  switch (series % 5) {
    case 0:
      return static_cast<double>(rng() % 600 + 1) / 60;
    case 1:
      return static_cast<double>(rng() % 1000);
    case 2:
      return std::round(std::lognormal_distribution<double>(3, 1)(rng) * 1000) / 1000;
    case 3:
      return std::lognormal_distribution<double>(20, 2)(rng);
    default:
      return std::uniform_real_distribution<double>(0, 1)(rng);
  }
}

const Payload& FullUnit() {
  static const Payload unit = [] {
    std::mt19937 rng(42);
    Payload p;
    for (size_t i = 0; i < kSeries; ++i) {
      if (i % kSeriesPerHost == 0) p.push_back({1000 + i / kSeriesPerHost, {}});
      MetricSeries s{"app.service" + std::to_string(i % 97) + ".endpoint" +
                         std::to_string(i % 1013) + ".requests.count",
                     kMinute,
                     {}};
      s.Points.reserve(kPoints);
      for (uint32_t x = 0; x < kPoints; ++x) s.Points.push_back({x, RealisticValue(rng, i)});
      p.back().Metrics.push_back(std::move(s));
    }
    return p;
  }();
  return unit;
}

const std::string& FullUnitJson() {
  static const std::string json = EncodePayloadJson(FullUnit()).value();
  return json;
}

void BM_WriteJson(benchmark::State& state) {
  const Payload& unit = FullUnit();
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = EncodePayloadJson(unit);
    bytes = json.value().size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["json_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_WriteJson)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same into a buffer that already has its pages: the difference to BM_WriteJson is the
// cost of fresh memory for a new payload, which a pack always pays.
void BM_WriteJsonWarmBuffer(benchmark::State& state) {
  const Payload& unit = FullUnit();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (AppendPayloadJson(unit, out)) state.SkipWithError("payload not writable");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(out.size() * state.iterations()));
}
BENCHMARK(BM_WriteJsonWarmBuffer)->Unit(benchmark::kMillisecond)->Iterations(3);

using Engine = core::Result<std::string> (*)(std::string_view, int);

// Compression alone, per engine and level (args: engine 0 = libdeflate, 1 = zlib; level).
void BM_Compress(benchmark::State& state) {
  const Engine engine = state.range(0) == 0 ? &compress::Gzip : &compress::GzipZlib;
  const int level = static_cast<int>(state.range(1));
  const std::string& json = FullUnitJson();
  size_t out = 0;
  for (auto _ : state) {
    auto packed = engine(json, level);
    out = packed.value().size();
    benchmark::DoNotOptimize(packed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(json.size() * state.iterations()));
  state.counters["packed_MB"] = static_cast<double>(out) / 1e6;
  state.SetLabel(state.range(0) == 0 ? "libdeflate" : "zlib");
}
BENCHMARK(BM_Compress)
    ->ArgsProduct({{0, 1}, {-1, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// A whole pack as the work unit does it: JSON, then gzip (args as for BM_Compress).
void BM_Pack(benchmark::State& state) {
  const Engine engine = state.range(0) == 0 ? &compress::Gzip : &compress::GzipZlib;
  const int level = static_cast<int>(state.range(1));
  const Payload& unit = FullUnit();
  for (auto _ : state) {
    auto json = EncodePayloadJson(unit);
    auto packed = engine(json.value(), level);
    benchmark::DoNotOptimize(packed);
  }
  state.SetLabel(state.range(0) == 0 ? "libdeflate" : "zlib");
}
BENCHMARK(BM_Pack)->ArgsProduct({{0, 1}, {-1}})->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Unpack(benchmark::State& state) {
  const std::string packed = GetSeriesCompressed(FullUnit(), -1).value();
  for (auto _ : state) {
    auto back = UncompressSeries(packed);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_Unpack)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Gunzip(benchmark::State& state) {
  const std::string packed = compress::Gzip(FullUnitJson(), -1).value();
  for (auto _ : state) {
    auto json = compress::Gunzip(packed);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(FullUnitJson().size() * state.iterations()));
}
BENCHMARK(BM_Gunzip)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ParseJson(benchmark::State& state) {
  const std::string& json = FullUnitJson();
  for (auto _ : state) {
    auto back = ParsePayloadJson(json);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(json.size() * state.iterations()));
}
BENCHMARK(BM_ParseJson)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace plx::payload

BENCHMARK_MAIN();
