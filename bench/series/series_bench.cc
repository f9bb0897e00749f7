// One snapshot of 200 000 keys on 50 hosts, 30% of them query metrics spread over the
// five categories (several dimensions per ID, IDs with skewed sums), the rest plain
// host metrics. Every fourth key has a point per second, the others one per 10 s.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/logger.h"
#include "series/categories.h"
#include "series/filter_top.h"
#include "series/series.h"

namespace plx::series {
namespace {

constexpr int kKeys = 200000;
constexpr int kHosts = 50;
constexpr int kQueryPercent = 30;
constexpr uint32_t kMinute = 1700000040;  // a whole minute

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(v * 0x9E3779B97F4A7C15ull));
  return buf;
}

// The name of query key number q of a host, unique per q: the category is picked by
// q, and within it a running index gives the ID and the dimension, so each ID carries
// every dimension of its category.
std::string QueryName(int q) {
  static const char* kDims[] = {"t_us", "count", "errors", "lock_us"};
  static const char* kRows[] = {"rows.sent", "rows.examined"};
  const int r = q / 10;
  switch (q % 10) {
    case 0:
    case 1:
    case 2:
    case 3: {
      const int i = r * 4 + q % 10;
      return "host.queries.select." + Hex(i / 4) + "." + kDims[i % 4];
    }
    case 4:
    case 5: {
      const int i = r * 2 + q % 10 - 4;
      return "host.queries.select." + Hex(i / 2) + "." + kRows[i % 2];
    }
    case 6:
      return "host.queries.tagged.app" + std::to_string(r % 20) + ".fn" + std::to_string(r / 4) +
             "." + kDims[r % 4];
    case 7:
      return "host.queries.tagged.app" + std::to_string(r % 20) + ".fn" + std::to_string(r / 2) +
             "." + kRows[r % 2];
    default: {
      const int i = r * 2 + q % 10 - 8;
      return "mysql.processlist.callers.caller" + std::to_string(i / 2) + "." + kDims[i % 2];
    }
  }
}

const metric::ObservationMatrix& Snapshot() {
  static const metric::ObservationMatrix kMatrix = [] {
    metric::ObservationMatrix m;
    std::mt19937_64 rng(42);
    std::exponential_distribution<double> value(0.01);
    for (int i = 0; i < kKeys; ++i) {
      metric::Observation o;
      o.Host = 1000 + static_cast<uint64_t>(i % kHosts);
      // Busier IDs come first, so sums differ by orders of magnitude as in real traffic.
      const double scale = 1.0 + 1000.0 / (1 + (i / kHosts) % 50);
      o.Type = metric::kTypeGauge;
      if (i % 100 < kQueryPercent) {
        o.Name = QueryName(i / kHosts);
      } else {
        o.Name = "host.system.group" + std::to_string(i % 97) + ".metric" + std::to_string(i);
      }
      const uint32_t step = i % 4 == 0 ? 1 : 10;
      for (uint32_t s = 0; s < 60; s += step) {
        o.Value = (i + s) % 13 == 0 ? 0 : scale * value(rng);
        o.Timestamp = core::Ts(kMinute + s);
        m.AddObservation(o);
      }
    }
    return m;
  }();
  return kMatrix;
}

void BM_FilterTop10(benchmark::State& state) {
  const auto& m = Snapshot();
  if (m.Size() != kKeys) state.SkipWithError("generated key names are not distinct");
  const CategoryTree& tree = AgentTree();
  size_t kept = 0;
  for (auto _ : state) {
    auto keys = FilterTop(m, tree, 10);
    kept = keys.size();
    benchmark::DoNotOptimize(keys.data());
  }
  state.counters["keys"] = static_cast<double>(m.Size());
  state.counters["kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.Size()));
}
BENCHMARK(BM_FilterTop10)->Unit(benchmark::kMillisecond);

// One query ID spread over many dimensions (one key each) next to a few other IDs: the
// shape in which every dimension's ranking names the same ID. The work must stay near
// linear in the number of keys.
void BM_FilterTopOneIdManyDimensions(benchmark::State& state) {
  const int dims = static_cast<int>(state.range(0));
  metric::ObservationMatrix m;
  metric::Observation o;
  o.Host = 1;
  o.Type = metric::kTypeGauge;
  o.Timestamp = core::Ts(kMinute);
  for (int d = 0; d < dims; ++d) {
    o.Name = "host.queries.select.wide.d" + std::to_string(d);
    o.Value = 100;
    m.AddObservation(o);
    if (d % 100 == 0) {
      o.Name = "host.queries.select.narrow" + std::to_string(d) + ".d" + std::to_string(d);
      o.Value = 1;
      m.AddObservation(o);
    }
  }
  const CategoryTree& tree = AgentTree();
  size_t kept = 0;
  for (auto _ : state) {
    auto keys = FilterTop(m, tree, 10);
    kept = keys.size();
    benchmark::DoNotOptimize(keys.data());
  }
  state.counters["keys"] = static_cast<double>(m.Size());
  state.counters["kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.Size()));
}
BENCHMARK(BM_FilterTopOneIdManyDimensions)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);

void BM_BuildSeries(benchmark::State& state) {
  const auto& m = Snapshot();
  core::NopLogger nop;
  size_t series = 0;
  for (auto _ : state) {
    auto payloads = buildSeries(m, state.range(0), nop);
    series = 0;
    for (const auto& p : payloads) {
      for (const auto& h : p) series += h.Metrics.size();
    }
    benchmark::DoNotOptimize(payloads.data());
  }
  state.counters["series"] = static_cast<double>(series);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(m.Size()));
}
BENCHMARK(BM_BuildSeries)->Arg(10)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Match(benchmark::State& state) {
  const CategoryTree& tree = AgentTree();
  const std::vector<std::string> names = {
      "host.queries.select.0123456789abcdef.t_us",
      "host.queries.tagged.app3.fn17.rows.sent",
      "mysql.processlist.callers.caller12.count",
      "host.system.group12.metric4711",
  };
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tree.Match(names[i++ & 3]).ok());
  }
}
BENCHMARK(BM_Match);

}  // namespace
}  // namespace plx::series

BENCHMARK_MAIN();
