// The snapshot built on the worker thread against the snapshot in place: the same random
// input through both must give the same matrices, log lines and state file.
#include "accum/snapshot_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "accum/accum_fixtures.h"
#include "accum/state_codec.h"
#include "core/byte_stream.h"
#include "core/thread_priority.h"

namespace plx::accum {
namespace {

using testing::Obs;
using testing::RecordingLogger;
using testing::SecondClock;

constexpr uint32_t kStart = 1700000040;  // a whole minute
constexpr uint64_t kDefaultHost = 7;
constexpr uint32_t kBackoff = 5;

struct Snap {
  std::vector<metric::ObservationMatrix> matrices;
  bool seenDelayed = false;
};

bool SameMatrix(const metric::ObservationMatrix& a, const metric::ObservationMatrix& b) {
  return a.Values() == b.Values() && a.Types() == b.Types();
}

// The state file read back. Two tables given the same calls may still differ in the order
// they hold their keys, so the files are compared by content, key by key.
PersistedState Saved(const Aggregator& agg, uint32_t now) {
  std::string bytes;
  core::StringWriter w(&bytes);
  EXPECT_TRUE(agg.Save(w).ok());
  core::BytesReader r(bytes);
  PersistedState state;
  EXPECT_TRUE(LoadState(r, core::Ts(now), Aggregator::kMaxStateAge, state).ok());
  return state;
}

void ExpectSameState(const PersistedState& got, const PersistedState& want) {
  EXPECT_EQ(got.lastFlush, want.lastFlush);
  EXPECT_EQ(got.seenDelayed, want.seenDelayed);
  ASSERT_EQ(got.keys.size(), want.keys.size());
  for (const auto& [key, w] : want.keys) {
    auto it = got.keys.find(key);
    ASSERT_NE(it, got.keys.end()) << key.Host << " " << key.Name;
    const KeyState& g = it->second;
    EXPECT_EQ(g.tables, w.tables) << key.Name;
    if (w.In(kInLastSeen)) {
      EXPECT_EQ(g.lastSeen, w.lastSeen) << key.Name;
    }
    if (w.In(kInLastFlushed)) {
      EXPECT_EQ(g.lastFlushed, w.lastFlushed) << key.Name;
    }
    if (w.In(kInMetrics)) {
      EXPECT_TRUE(g.vector == w.vector) << key.Name;
      EXPECT_EQ(g.SeriesHost(key), w.SeriesHost(key)) << key.Name;
      EXPECT_EQ(g.SeriesName(key), w.SeriesName(key)) << key.Name;
    }
    if (w.In(kInCounters)) {
      EXPECT_TRUE(g.counter == w.counter) << key.Name;
    }
    if (w.In(kInDerivatives)) {
      EXPECT_TRUE(g.deriver == w.deriver) << key.Name;
    }
  }
}

// The snapshot names the first key it finds with a further finished interval; which one
// comes first follows the table's memory layout, so only the line's presence is compared.
std::vector<std::string> Comparable(std::vector<std::string> lines) {
  constexpr std::string_view kMore = "more metrics remain for ";
  for (std::string& l : lines) {
    if (l.starts_with(kMore)) l = kMore;
  }
  return lines;
}

// A random batch: a few dozen keys over three hosts (0 is the default host) and every
// type, some delayed; stamps mostly near `now`, some stale or far ahead, some values
// that are no samples.
metric::ObservationBatch RandomBatch(std::mt19937& rng, uint32_t now) {
  static const char* const kPrefixes[] = {"svc.", "aws.", "db."};
  static const uint8_t kTypes[] = {metric::kTypeCounter, metric::kTypeGauge,
                                   metric::kTypeDerivative, metric::kTypeTimer};
  metric::ObservationBatch batch;
  const int n = std::uniform_int_distribution<int>(0, 24)(rng);
  for (int i = 0; i < n; ++i) {
    const int key = std::uniform_int_distribution<int>(0, 47)(rng);
    const uint64_t host = static_cast<uint64_t>(key % 3);
    std::string name = std::string(kPrefixes[key % 3]) + "m" + std::to_string(key);
    const uint8_t type = kTypes[key % 4];
    int offset = std::uniform_int_distribution<int>(-3, 1)(rng);
    const int odd = std::uniform_int_distribution<int>(0, 39)(rng);
    if (odd == 0) offset = -150;  // stale once flushed
    if (odd == 1) offset = 4000;  // beyond the horizon
    if (odd == 2) offset = 70;    // ahead, held until its minute ends
    double value = std::uniform_int_distribution<int>(-2, 50)(rng);
    if (type == metric::kTypeDerivative) value = 10.0 * now + value;
    batch.push_back(Obs(host, name, value, type, static_cast<uint32_t>(now + offset)));
  }
  return batch;
}

// catchUp: the chance, at each step, that the owner's input pauses and it adds kept
// batches (AddKeptBatch) before the next one.
void ExpectSameRun(uint32_t seed, size_t maxKept, double catchUp = 0) {
  SCOPED_TRACE("seed " + std::to_string(seed) + ", maxKept " + std::to_string(maxKept) +
               ", catchUp " + std::to_string(catchUp));
  std::mt19937 rng(seed);
  SecondClock clockA, clockB;
  RecordingLogger logA, logB;
  Aggregator inPlace(clockA.Clock()), behind(clockB.Clock());
  for (Aggregator* a : {&inPlace, &behind}) a->SetDelayed({"aws."});
  inPlace.SetLogger(&logA);
  behind.SetLogger(&logB);
  std::vector<Snap> want, got;
  uint32_t lastSnapshot = 0;
  {
    SnapshotWorker worker(behind, maxKept);
    auto take = [&](SnapshotWorker::Result r) {
      got.push_back(Snap{std::move(r.matrices), r.seenDelayed});
    };
    uint32_t now = kStart;
    for (int step = 0; step < 1500; ++step) {
      now += std::uniform_int_distribution<uint32_t>(0, 2)(rng);
      clockA.Set(now);
      clockB.Set(now);
      metric::ObservationBatch batch = RandomBatch(rng, now);
      inPlace.Add(batch, kDefaultHost);
      if (worker.MustWait()) take(worker.AwaitResult());
      worker.Add(batch, kDefaultHost, core::Ts(now));

      SnapshotWorker::Result r;
      if (worker.Busy() && std::bernoulli_distribution(0.3)(rng) &&
          worker.Results()->TryRecv(r) == core::ChanStatus::kOk) {
        worker.Returned();
        take(std::move(r));
      }
      if (catchUp > 0) {
        while (worker.CatchingUp() && std::bernoulli_distribution(catchUp)(rng)) {
          worker.AddKeptBatch();
        }
      }

      const uint32_t at = now - kBackoff;
      if (lastSnapshot >= at / 60 * 60) continue;
      lastSnapshot = at;
      want.push_back(Snap{inPlace.Snapshot(core::Ts(at)), inPlace.SeenDelayed()});
      if (worker.Busy()) take(worker.AwaitResult());
      worker.Drain();
      worker.Start(core::Ts(at));
    }
    if (worker.Busy()) take(worker.AwaitResult());
    worker.Drain();
  }
  ASSERT_EQ(got.size(), want.size());
  size_t matrices = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].seenDelayed, want[i].seenDelayed) << "snapshot " << i;
    ASSERT_EQ(got[i].matrices.size(), want[i].matrices.size()) << "snapshot " << i;
    for (size_t j = 0; j < want[i].matrices.size(); ++j) {
      EXPECT_TRUE(SameMatrix(got[i].matrices[j], want[i].matrices[j]))
          << "snapshot " << i << ", matrix " << j;
      matrices += want[i].matrices[j].Size() > 0 ? 1 : 0;
    }
  }
  EXPECT_EQ(Comparable(logB.lines), Comparable(logA.lines));
  ExpectSameState(Saved(behind, lastSnapshot), Saved(inPlace, lastSnapshot));
  EXPECT_EQ(behind.KeyCount(), inPlace.KeyCount());
  // The run must have exercised what it compares.
  EXPECT_GT(want.size(), 15u);
  EXPECT_GT(matrices, 15u);
}

TEST(SnapshotWorkerTest, MatchesTheSnapshotInPlaceOnRandomInput) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    ExpectSameRun(seed, SnapshotWorker::kMaxKeptBatches);
    ExpectSameRun(seed, 1);  // the owner waits for nearly every snapshot
  }
}

TEST(SnapshotWorkerTest, MatchesTheSnapshotInPlaceWhenCaughtUpInPauses) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    ExpectSameRun(seed, SnapshotWorker::kMaxKeptBatches, 0.5);
    ExpectSameRun(seed, 3, 0.2);  // the limit reached now and then
  }
}

// Once the snapshot is back, new batches join the kept ones, which the owner adds in its
// input's pauses; only at the limit does a new batch bring two kept ones in with it.
TEST(SnapshotWorkerTest, KeptBatchesWaitForThePausesUnlessAtTheLimit) {
  SecondClock clock;
  clock.Set(kStart + 65);
  Aggregator agg(clock.Clock());
  SnapshotWorker worker(agg, 4);
  auto add = [&](const char* name) {
    metric::ObservationBatch b{Obs(1, name, 1, metric::kTypeGauge, kStart + 61)};
    worker.Add(b, kDefaultHost, core::Ts(kStart + 65));
  };
  auto present = [&](const char* name) { return agg.Metric(testing::Key(1, name)) != nullptr; };
  worker.Start(core::Ts(kStart + 60));
  add("a");
  add("b");
  EXPECT_FALSE(worker.CatchingUp());
  (void)worker.AwaitResult();
  EXPECT_TRUE(worker.CatchingUp());

  add("c");
  EXPECT_EQ(worker.KeptBatches(), 3u);
  EXPECT_FALSE(present("a"));
  worker.AddKeptBatch();
  EXPECT_TRUE(present("a"));
  EXPECT_FALSE(present("b"));

  add("d");
  add("e");  // the fourth kept batch: b and c come in with it
  EXPECT_EQ(worker.KeptBatches(), 2u);
  EXPECT_TRUE(present("b"));
  EXPECT_TRUE(present("c"));
  EXPECT_FALSE(present("d"));
  worker.Drain();
  EXPECT_FALSE(worker.CatchingUp());
  EXPECT_TRUE(present("e"));
  EXPECT_THROW(worker.AddKeptBatch(), core::ProgrammingError);
}

TEST(SnapshotWorkerTest, BatchesAddedDuringTheBuildAreKeptAndAddedInOrderLater) {
  SecondClock clock;
  clock.Set(kStart + 65);
  Aggregator agg(clock.Clock());
  metric::ObservationBatch first{Obs(1, "a", 3, metric::kTypeGauge, kStart + 1)};
  agg.Add(first, kDefaultHost);
  SnapshotWorker worker(agg);
  worker.Start(core::Ts(kStart + 60));
  EXPECT_TRUE(worker.Busy());
  EXPECT_EQ(worker.KeyCount(), 1u);

  // Stamped in the minute being cut: added after the cut, it is stale and dropped,
  // exactly as after a snapshot in place.
  metric::ObservationBatch late{Obs(1, "a", 4, metric::kTypeGauge, kStart + 2),
                                Obs(1, "b", 5, metric::kTypeGauge, kStart + 61)};
  worker.Add(late, kDefaultHost, core::Ts(kStart + 65));
  EXPECT_EQ(worker.KeptBatches(), 1u);
  // What is kept is a copy: the batch is the caller's again, to build the next one in.
  ASSERT_EQ(late.size(), 2u);
  for (metric::Observation& o : late) {
    o = Obs(2, "reused", 7, metric::kTypeGauge, kStart + 62);
  }

  SnapshotWorker::Result r = worker.AwaitResult();
  ASSERT_EQ(r.matrices.size(), 1u);
  EXPECT_EQ(r.matrices[0].GetObservationVector(testing::Key(1, "a")).GetPoints(),
            metric::Points{testing::Pt(3, kStart + 1)});
  EXPECT_EQ(agg.Metric(testing::Key(1, "b")), nullptr);  // still kept, not added
  worker.Drain();
  EXPECT_EQ(worker.KeptBatches(), 0u);
  ASSERT_NE(agg.Metric(testing::Key(1, "b")), nullptr);
  EXPECT_EQ(agg.Metric(testing::Key(1, "a"))->Size(), 0u);
  EXPECT_EQ(agg.Metric(testing::Key(2, "reused")), nullptr);
  EXPECT_EQ(worker.KeyCount(), 2u);
}

// While a snapshot is in flight the kept batches are bounded by their bytes: a run of
// batches with long names makes the owner wait after a few dozen, and nothing kept is
// lost.
TEST(SnapshotWorkerTest, KeptBatchesAreBoundedByTheirBytes) {
  constexpr size_t kMaxBytes = 64 * 1024;
  constexpr size_t kPerBatch = 8;
  SecondClock clock;
  clock.Set(kStart + 65);
  Aggregator agg(clock.Clock());
  SnapshotWorker worker(agg, SnapshotWorker::kMaxKeptBatches, nullptr, kMaxBytes);
  worker.Start(core::Ts(kStart + 60));
  size_t added = 0;
  size_t largest = 0;
  while (!worker.MustWait()) {
    ASSERT_LT(added, size_t{10000}) << "never bounded";
    metric::ObservationBatch batch;
    for (size_t i = 0; i < kPerBatch; ++i, ++added) {
      batch.push_back(Obs(1, "svc." + std::string(200, 'n') + std::to_string(added), 1,
                          metric::kTypeGauge, kStart + 61));
    }
    const size_t before = worker.KeptBytes();
    worker.Add(batch, kDefaultHost, core::Ts(kStart + 65));
    largest = std::max(largest, worker.KeptBytes() - before);
  }
  EXPECT_GE(worker.KeptBytes(), kMaxBytes);
  EXPECT_LT(worker.KeptBytes(), kMaxBytes + largest);
  EXPECT_LT(worker.KeptBatches(), size_t{100});

  (void)worker.AwaitResult();
  worker.Drain();
  EXPECT_EQ(worker.KeptBytes(), 0u);
  EXPECT_EQ(agg.KeyCount(), added);
}

// A snapshot of many keys takes long, and the input that may wait for it grows with
// them: the bytes bound is the larger of the floor given and so much per key at Start.
TEST(SnapshotWorkerTest, KeptBytesBoundGrowsWithTheKeysCut) {
  constexpr size_t kFloor = 16 * 1024;
  constexpr size_t kKeys = 100;
  SecondClock clock;
  clock.Set(kStart + 65);
  Aggregator agg(clock.Clock());
  metric::ObservationBatch keys;
  for (size_t i = 0; i < kKeys; ++i) {
    keys.push_back(Obs(1, "k" + std::to_string(i), 1, metric::kTypeGauge, kStart + 30));
  }
  agg.Add(keys, kDefaultHost);
  SnapshotWorker worker(agg, SnapshotWorker::kMaxKeptBatches, nullptr, kFloor);
  EXPECT_EQ(worker.KeptBytesLimit(), kFloor);
  worker.Start(core::Ts(kStart + 60));
  const size_t limit = kKeys * SnapshotWorker::kMaxKeptBytesPerKey;
  EXPECT_EQ(worker.KeptBytesLimit(), limit);
  size_t batches = 0;
  while (!worker.MustWait()) {
    ASSERT_LT(batches++, size_t{100000}) << "never bounded";
    metric::ObservationBatch batch{Obs(1, "k1", 1, metric::kTypeGauge, kStart + 61)};
    worker.Add(batch, kDefaultHost, core::Ts(kStart + 65));
  }
  EXPECT_GE(worker.KeptBytes(), limit);
  (void)worker.AwaitResult();
  worker.Drain();

  // An empty accumulator falls back to the floor.
  Aggregator empty(clock.Clock());
  SnapshotWorker idle(empty, SnapshotWorker::kMaxKeptBatches, nullptr, kFloor);
  idle.Start(core::Ts(kStart + 60));
  EXPECT_EQ(idle.KeptBytesLimit(), kFloor);
  (void)idle.AwaitResult();
}

// The snapshot yields the core to the threads that take input: it runs kNiceSteps below
// the thread that made the worker.
TEST(SnapshotWorkerTest, SnapshotsRunBelowTheOwnersPriority) {
  SecondClock clock;
  Aggregator agg(clock.Clock());
  std::atomic<int> workerNice{-100};
  SnapshotWorker worker(agg, SnapshotWorker::kMaxKeptBatches,
                        [&](core::Ts) { workerNice = core::ThreadNiceValue(); });
  worker.Start(core::Ts(kStart));
  (void)worker.AwaitResult();
  EXPECT_EQ(workerNice.load(), std::min(core::ThreadNiceValue() + SnapshotWorker::kNiceSteps, 19));
}

TEST(SnapshotWorkerTest, MisuseIsAProgrammingError) {
  SecondClock clock;
  Aggregator agg(clock.Clock());
  SnapshotWorker worker(agg);
  EXPECT_THROW(worker.Returned(), core::ProgrammingError);
  EXPECT_THROW(worker.AwaitResult(), core::ProgrammingError);
  worker.Start(core::Ts(kStart));
  EXPECT_THROW(worker.Start(core::Ts(kStart + 60)), core::ProgrammingError);
  EXPECT_THROW(worker.Drain(), core::ProgrammingError);
  (void)worker.AwaitResult();
}

}  // namespace
}  // namespace plx::accum
