// Accumulator throughput and size: Add into existing keys, memory per live key,
// Snapshot of many keys, and Save/Load of a million-key state file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <time.h>
#include <chrono>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "accum/aggregator.h"
#include "accum/snapshot_worker.h"
#include "core/byte_stream.h"
#include "core/clock.h"
#include "core/free_memory.h"
#include "core/huge_pages.h"

namespace plx::accum {
namespace {

constexpr uint32_t kBase = 1700000040;  // a whole minute
constexpr uint64_t kHosts = 50;

// Dotted names of a typical length (about 30 bytes), spread over a few hosts.
std::vector<metric::Observation> Batch(size_t keys, uint8_t type, uint32_t ts) {
  std::vector<metric::Observation> batch;
  batch.reserve(keys);
  for (size_t k = 0; k < keys; ++k) {
    batch.push_back(metric::Observation{1 + k % kHosts,
                                        "service.requests.count." + std::to_string(k), 1.0 + k % 7,
                                        type, core::Ts(ts), 0});
  }
  return batch;
}

// Wall time is the second *now holds; nothing here waits.
class FixedClock final : public core::Clock {
 public:
  explicit FixedClock(const uint32_t* now) : now_(now) {}
  std::chrono::system_clock::time_point Now() override { return core::Ts(*now_).Time(); }
  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::now();
  }
  bool WaitFor(core::Mutex& mu, core::CondVar& cv, std::chrono::nanoseconds d,
               const std::function<bool()>& stop) override PLX_REQUIRES(mu) {
    return stop();
  }

 private:
  const uint32_t* now_;
};

// One iteration adds one sample to every key for one second; each minute's points are
// cut by an untimed snapshot, as the accumulation loop does. A first untimed minute
// brings the series to their steady size, as in a running agent.
void BM_AddExistingKeys(benchmark::State& state) {
  const size_t keys = state.range(0);
  const uint8_t type = static_cast<uint8_t>(state.range(1));
  uint32_t now = kBase;
  FixedClock clock(&now);
  Aggregator agg(clock);
  std::vector<metric::Observation> batch = Batch(keys, type, now);
  auto nextSecond = [&] {
    ++now;
    for (auto& o : batch) {
      o.Timestamp = core::Ts(now);
      o.Value += 1;  // rising, so that derivative keys get points too
    }
    if (now % 60 == 0) benchmark::DoNotOptimize(agg.Snapshot(core::Ts(now)));
  };
  agg.Add(batch, 1);
  for (int s = 0; s < 60; ++s) {
    nextSecond();
    agg.Add(batch, 1);
  }
  for (auto _ : state) {
    state.PauseTiming();
    nextSecond();
    state.ResumeTiming();
    agg.Add(batch, 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys));
}
BENCHMARK(BM_AddExistingKeys)
    ->ArgNames({"keys", "type"})
    ->Args({10'000, 'c'})
    ->Args({10'000, 'g'})
    ->Args({10'000, 'd'})
    ->Args({100'000, 'c'})
    ->Args({1'000'000, 'c'})
    ->Unit(benchmark::kMillisecond);

// One key whose samples arrive newest first (a sender replaying its history backwards):
// n samples of distinct seconds in one batch, all in the past. Reports the fitted
// complexity over n.
void BM_AddNewestFirst(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const uint8_t type = static_cast<uint8_t>(state.range(1));
  uint32_t now = kBase + n;
  std::vector<metric::Observation> batch;
  batch.reserve(n);
  for (uint32_t k = 0; k < n; ++k) {
    batch.push_back(
        metric::Observation{1, "replayed.backwards", 1.0 + k, type, core::Ts(now - k), 0});
  }
  for (auto _ : state) {
    FixedClock clock(&now);
    Aggregator agg(clock);
    agg.Add(batch, 1);
    benchmark::DoNotOptimize(agg.KeyCount());
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_AddNewestFirst)
    ->ArgNames({"n", "type"})
    ->ArgsProduct({{12'500, 25'000, 50'000, 100'000}, {'c', 'g'}})
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

// The allocator's bytes in use, both from its heap and in blocks it maps on their own: a
// large block (a table's slot array) is mapped or not depending on what the process freed
// before, and must count either way. So must the huge pages mapped past the allocator.
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd + core::MappedHugePageBytes();
}

// Heap bytes held per key: one counter key with one point, as after its first sample.
void BM_MemoryPerKey(benchmark::State& state) {
  const size_t keys = state.range(0);
  for (auto _ : state) {
    std::vector<metric::Observation> batch = Batch(keys, 'c', kBase);
    uint32_t now = kBase;
    const size_t before = HeapInUse();
    FixedClock clock(&now);
    Aggregator agg(clock);
    agg.Add(batch, 1);
    const size_t after = HeapInUse();
    state.counters["bytes_per_key"] = static_cast<double>(after - before) / keys;
    benchmark::DoNotOptimize(agg.KeyCount());
  }
}
BENCHMARK(BM_MemoryPerKey)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Snapshot of `keys` counter keys with `points` seconds each in the finished minute;
// matrix_bytes_per_key is what the snapshot's matrices hold, per key. With trimmed:1 the
// allocator's free pages go back to the system first, as the agent does before every
// snapshot: the matrices then fill memory the system must fault in anew, which a warm
// heap hides.
void BM_Snapshot(benchmark::State& state) {
  const size_t keys = state.range(0);
  const uint32_t points = static_cast<uint32_t>(state.range(1));
  const bool trimmed = state.range(2) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    uint32_t now = kBase + 60;
    FixedClock clock(&now);
    auto agg = std::make_unique<Aggregator>(clock);
    std::vector<metric::Observation> batch = Batch(keys, 'c', kBase);
    for (uint32_t s = 0; s < points; ++s) {
      for (auto& o : batch) o.Timestamp = core::Ts(kBase + s);
      agg->Add(batch, 1);
    }
    if (trimmed) core::ReleaseFreeMemory();
    const size_t before = HeapInUse();
    state.ResumeTiming();
    auto out = agg->Snapshot(core::Ts(kBase + 60));
    state.PauseTiming();
    state.counters["matrix_bytes_per_key"] =
        static_cast<double>(HeapInUse() - before) / static_cast<double>(keys);
    if (out.size() != 1 || out[0].Size() != keys) state.SkipWithError("unexpected snapshot");
    out.clear();  // freeing the matrices and the tables is not part of the snapshot
    agg.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Snapshot)
    ->ArgNames({"keys", "points", "trimmed"})
    ->Args({100'000, 60, 0})
    ->Args({100'000, 1, 0})
    ->Args({1'000'000, 1, 0})
    ->Args({1'000'000, 60, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The accumulation thread's pause at the minute boundary when the worker builds the
// snapshot: handing the accumulator over. Compare BM_Snapshot, the pause when the
// snapshot runs in place. The build itself (untimed here) runs on the worker thread.
void BM_SnapshotHandOff(benchmark::State& state) {
  const size_t keys = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    uint32_t now = kBase + 60;
    FixedClock clock(&now);
    auto agg = std::make_unique<Aggregator>(clock);
    std::vector<metric::Observation> batch = Batch(keys, 'c', kBase);
    agg->Add(batch, 1);
    auto worker = std::make_unique<SnapshotWorker>(*agg);
    state.ResumeTiming();
    // Manual time: the worker starts building at once, and its processor time (counted
    // by the default measure) is not the pause of this thread.
    const auto t0 = std::chrono::steady_clock::now();
    worker->Drain();
    worker->Start(core::Ts(kBase + 60));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    state.PauseTiming();
    SnapshotWorker::Result r = worker->AwaitResult();
    if (r.matrices.size() != 1 || r.matrices[0].Size() != keys) {
      state.SkipWithError("unexpected snapshot");
    }
    r.matrices.clear();
    worker.reset();
    agg.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SnapshotHandOff)
    ->ArgName("keys")
    ->UseManualTime()
    ->Arg(1'000'000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// One key with a backlog of n seconds behind the snapshot time (a series restored from a
// state file after a long gap, say): one Snapshot cuts it over n / 60 passes. Reports the
// fitted complexity over n; cutting each pass's interval off the front of the series
// must not make it quadratic.
void BM_SnapshotBacklog(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  const uint32_t at = kBase + n;  // a whole minute: n is a multiple of 60
  std::vector<metric::Observation> batch;
  batch.reserve(n);
  for (uint32_t k = 0; k < n; ++k) {
    batch.push_back(metric::Observation{1, "backlog.gauge", 1.0 + k, 'g', core::Ts(kBase + k), 0});
  }
  for (auto _ : state) {
    state.PauseTiming();
    uint32_t now = at;
    FixedClock clock(&now);
    auto agg = std::make_unique<Aggregator>(clock);
    agg->Add(batch, 1);
    state.ResumeTiming();
    auto out = agg->Snapshot(core::Ts(at));
    state.PauseTiming();
    const bool wrong = out.size() != n / 60;
    out.clear();
    agg.reset();
    state.ResumeTiming();
    if (wrong) {
      state.SkipWithError("unexpected snapshot");
      break;
    }
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_SnapshotBacklog)
    ->ArgName("n")
    ->Arg(60 * 1024)
    ->Arg(60 * 2048)
    ->Arg(60 * 4096)
    ->Arg(60 * 8192)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

// A million keys as at shutdown: each with a flushed minute behind it and a few seconds
// of the current one (counters, gauges and rates in equal parts).
void FillShutdownState(Aggregator& agg, uint32_t& now, size_t keys) {
  for (uint8_t type : {uint8_t{'c'}, uint8_t{'g'}, uint8_t{'d'}}) {
    std::vector<metric::Observation> batch = Batch(keys / 3, type, kBase - 2);
    for (auto& o : batch) o.Name.insert(0, 1, static_cast<char>(type));
    for (uint32_t ts : {kBase - 2, kBase - 1, kBase + 1, kBase + 2, kBase + 3}) {
      for (auto& o : batch) {
        o.Timestamp = core::Ts(ts);
        o.Value += 10;
      }
      agg.Add(batch, 1);
    }
  }
  agg.Snapshot(core::Ts(kBase));
  now = kBase + 4;
}

// Wall and processor seconds of one call: the calling thread's, and the whole process's
// (the calling thread and any thread working for it).
struct Timed {
  double wall = 0, cpu = 0, processCpu = 0;
};
template <class F>
Timed Time(F&& f) {
  auto cpuNow = [](clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
  };
  const auto w0 = std::chrono::steady_clock::now();
  const double c0 = cpuNow(CLOCK_THREAD_CPUTIME_ID), p0 = cpuNow(CLOCK_PROCESS_CPUTIME_ID);
  f();
  return Timed{std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count(),
               cpuNow(CLOCK_THREAD_CPUTIME_ID) - c0, cpuNow(CLOCK_PROCESS_CPUTIME_ID) - p0};
}

// SaveFile includes the flush to the disk; Load reads the file back.
void SaveLoad(benchmark::State& state, size_t keys) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("accum-bench-" + std::to_string(getpid())))
          .string();
  uint32_t now = kBase;
  FixedClock clock(&now);
  Aggregator agg(clock);
  FillShutdownState(agg, now, keys);
  // Building the state freed a million small blocks (the batches' names, the snapshot's
  // matrix) just now; the allocator merges them on its next large request, which would
  // charge Save with several hundred milliseconds of the fill's own clean-up. A running
  // agent's heap has long merged what it freed; settle it the same way here, and show
  // what that took.
  const Timed settle = Time([] { malloc_trim(0); });
  Timed save, load;
  for (auto _ : state) {
    core::Error err;
    save = Time([&] { err = agg.SaveFile(path); });
    if (!err.ok()) state.SkipWithError(err.message().c_str());

    Aggregator loaded(clock);
    int fd = ::open(path.c_str(), O_RDONLY);
    core::FdReader reader(fd);
    load = Time([&] { err = loaded.Load(reader); });
    ::close(fd);
    if (!err.ok()) state.SkipWithError(err.message().c_str());
    if (loaded.KeyCount() != agg.KeyCount()) state.SkipWithError("key count differs");
  }
  state.counters["keys"] = static_cast<double>(agg.KeyCount());
  state.counters["settle_s"] = settle.wall;
  state.counters["save_s"] = save.wall;
  state.counters["save_cpu_s"] = save.cpu;
  state.counters["save_all_cpu_s"] = save.processCpu;
  state.counters["load_s"] = load.wall;
  state.counters["load_cpu_s"] = load.cpu;
  state.counters["load_all_cpu_s"] = load.processCpu;
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove(path);
}
void BM_SaveLoadMillionKeys(benchmark::State& state) {
  SaveLoad(state, 1'000'000);
}
BENCHMARK(BM_SaveLoadMillionKeys)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same at a tenth of the size, small enough to run under an instruction counter
// (valgrind --tool=callgrind --toggle-collect='plx::accum::Aggregator::Load*').
void BM_SaveLoadKeys(benchmark::State& state) {
  SaveLoad(state, state.range(0));
}
BENCHMARK(BM_SaveLoadKeys)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plx::accum

BENCHMARK_MAIN();
