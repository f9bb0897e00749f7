#include "deliver/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "payload/series_codec.h"
#include "series/payload_limit.h"
#include "support/log_capture.h"

namespace plx::deliver {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

constexpr uint64_t kOwn = 42;
constexpr uint32_t kM0 = 1700000040;  // a whole minute

metric::ObservationMatrix Matrix(
    std::initializer_list<std::tuple<uint64_t, const char*, double, uint32_t>> points) {
  metric::ObservationMatrix m;
  for (const auto& [host, name, value, ts] : points) {
    metric::Observation o;
    o.Host = host;
    o.Name = name;
    o.Value = value;
    o.Type = 'g';
    o.Timestamp = core::Ts(ts);
    m.AddObservation(o);
  }
  return m;
}

payload::Payload Series(uint64_t host, const char* name) {
  return {payload::HostMetrics{host, {payload::MetricSeries{name, kM0, {{0, 1}}}}}};
}

// The series names a unit holds, whether raw or packed.
std::multiset<std::string> NamesOf(const deliver::PendingUnit& u) {
  std::multiset<std::string> out;
  for (const payload::HostMetrics& h : u.GetRaw(payload::UncompressSeries))
    for (const payload::MetricSeries& s : h.Metrics) out.insert(s.Name);
  return out;
}

// Sets the process-wide payload limit for one test.
class PayloadLimit {
 public:
  explicit PayloadLimit(int64_t limit) { series::SetMaxMetricsPerPayload(limit); }
  ~PayloadLimit() { series::SetMaxMetricsPerPayload(series::kInitialMaxMetricsPerPayload); }
};

struct Capacities {
  size_t outbound = 0;  // hand-overs by default: a send returns once the dispatcher took it
  size_t retries = 0;
};

// One dispatcher on its own thread, driven through its real queues.
class DispatcherHarness {
 public:
  explicit DispatcherHarness(deliver::aggregatorBacklog& backlog, Capacities caps = {})
      : outbound(caps.outbound), retries(caps.retries) {
    health_ = registry_.Start("dispatcher");
    health_->Subscribe([this](const std::string& s) {
      std::lock_guard lk(mu_);
      states_.push_back(s);
    });
    DispatcherSettings settings{kOwn, 0};
    DispatcherContext ctx{sendTick,
                          outbound,
                          pending,
                          dispatch,
                          retries,
                          closeDispatch,
                          *health_,
                          backlog,
                          seriesCounts,
                          [this](const payload::Payload& p) { return Pack(p); },
                          payload::UncompressSeries,
                          [this](payload::Payload series, std::string_view caller) {
                            std::lock_guard lk(mu_);
                            archived_.emplace_back(std::string(caller), std::move(series));
                          },
                          &stats};
    task_ = std::thread([settings, ctx] {
      Dispatcher d(settings, ctx);
      d.Run();
    });
  }
  ~DispatcherHarness() { End(); }

  void Send(metric::ObservationMatrix m) { ASSERT_TRUE(outbound.Send(std::move(m))); }
  void Tick(uint32_t sec) { ASSERT_TRUE(sendTick.Send(core::Ts(sec))); }
  // Returns once the dispatcher has finished with everything handed over before.
  void Sync() { Send(metric::ObservationMatrix()); }

  // Units the sender finds in `dispatch` now, oldest first.
  std::vector<deliver::PendingUnit> Dispatched() {
    std::vector<deliver::PendingUnit> out;
    deliver::PendingUnit u;
    while (dispatch.TryRecv(u) == core::ChanStatus::kOk) out.push_back(std::move(u));
    return out;
  }
  // What the sender receives until `dispatch` is closed.
  std::vector<deliver::PendingUnit> DispatchedUntilClosed() {
    std::vector<deliver::PendingUnit> out;
    for (;;) {
      deliver::PendingUnit u;
      core::ChanStatus st = dispatch.RecvFor(u, 5s);
      if (st != core::ChanStatus::kOk) {
        EXPECT_EQ(st, core::ChanStatus::kClosed);
        return out;
      }
      out.push_back(std::move(u));
    }
  }

  // Ends the task: closeDispatch, then a tick.
  void End() {
    if (!task_.joinable()) return;
    closeDispatch.Close();
    DispatchedUntilClosed();
    sendTick.Close();
    task_.join();
  }

  // While held, the dispatcher stops inside the packer.
  void HoldPacking(bool hold) {
    {
      std::lock_guard lk(mu_);
      holdPack_ = hold;
    }
    cv_.notify_all();
  }
  bool WaitUntilPacking() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [this] { return packing_; });
  }

  std::vector<std::string> States() {
    std::lock_guard lk(mu_);
    return states_;
  }
  std::vector<std::pair<std::string, payload::Payload>> Archived() {
    std::lock_guard lk(mu_);
    return archived_;
  }
  void JoinTask() { task_.join(); }

  SendTickChan sendTick{0};
  accum::OutboundChan outbound;
  PendingList pending;
  UnitChan dispatch{2};
  UnitChan retries;
  SignalChan closeDispatch{0};
  deliver::SeriesCounts seriesCounts;
  status::AgentStats stats;

 private:
  core::Result<std::string> Pack(const payload::Payload& p) {
    std::unique_lock lk(mu_);
    packing_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return !holdPack_; });
    packing_ = false;
    return payload::GetSeriesCompressed(p, -1);
  }

  checkin::Registry registry_;
  std::shared_ptr<checkin::State> health_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool holdPack_ = false;
  bool packing_ = false;
  std::vector<std::string> states_;
  std::vector<std::pair<std::string, payload::Payload>> archived_;
  std::thread task_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  deliver::aggregatorBacklog backlog{5, 12};
};

TEST_F(DispatcherTest, MatricesBecomeSeriesThatReachTheSenderOnTheTick) {
  DispatcherHarness d(backlog);
  d.Send(Matrix({{7, "req.count", 5, kM0 + 10},
                 {7, "req.count", 4, kM0 + 11},
                 {kOwn, "disk.free", 5, kM0 + 20},
                 {kOwn, "zero", 0, kM0 + 21}}));
  d.Send(Matrix({{7, "req.count", 6, kM0 + 60}}));  // the next minute merges into the unit
  d.Sync();
  EXPECT_THAT(d.Dispatched(), IsEmpty());  // nothing goes out before the tick
  d.Tick(kM0 + 90);
  d.Sync();

  std::vector<deliver::PendingUnit> units = d.Dispatched();
  ASSERT_THAT(units, SizeIs(1));
  ASSERT_FALSE(units[0].IsPacked());
  using payload::HostMetrics;
  using payload::MetricSeries;
  EXPECT_THAT(units[0].GetRaw(),
              ElementsAre(HostMetrics{7, {MetricSeries{"req.count", kM0, {{10, 5}, {11, 4}}}}},
                          HostMetrics{kOwn,
                                      {MetricSeries{"disk.free", kM0, {{20, 5}}},
                                       MetricSeries{"zero", kM0, {}}}},
                          HostMetrics{7, {MetricSeries{"req.count", kM0 + 60, {{0, 6}}}}}));
  EXPECT_THAT(d.States(), ElementsAre("OK"));
}

TEST_F(DispatcherTest, AFullUnitIsPackedAndTheNextPayloadStartsANewOne) {
  test_support::LogCapture logs;
  PayloadLimit limit(3);
  DispatcherHarness d(backlog);
  d.Send(Matrix({{7, "a", 1, kM0}, {7, "b", 1, kM0}}));
  d.Send(Matrix({{7, "c", 1, kM0}}));  // 2 + 1 == 3: still fits
  d.Send(Matrix({{7, "d", 1, kM0}}));  // one more: the unit is full
  d.Tick(kM0 + 90);
  d.Sync();

  std::vector<deliver::PendingUnit> units = d.Dispatched();
  ASSERT_THAT(units, SizeIs(2));
  EXPECT_TRUE(units[0].IsPacked());
  EXPECT_EQ(NamesOf(units[0]), (std::multiset<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(units[1].IsPacked());
  EXPECT_EQ(NamesOf(units[1]), (std::multiset<std::string>{"d"}));
  // The packed unit's series were counted once, for the split of the bytes sent.
  EXPECT_EQ(d.seriesCounts.Take(), (deliver::SeriesCountTable{{7, 3}}));

  std::vector<std::string> merged = logs.Lines(
      "queuePending: appending newObservations to the last element of pending, len: 2 + 1 == 3 "
      "<= 3");
  ASSERT_THAT(merged, SizeIs(1));
  EXPECT_THAT(merged[0], HasSubstr("[DEBUG]"));
  EXPECT_THAT(logs.Lines("compressed workunit: (host 7 has"), SizeIs(1));
  EXPECT_THAT(logs.Lines("queuePending: 1 sample(s) in backlog"), SizeIs(1));
}

TEST_F(DispatcherTest, AFullBacklogArchivesTheOldestUnitInsteadOfMerging) {
  deliver::aggregatorBacklog small(2, 12);
  PayloadLimit limit(1);
  DispatcherHarness d(small);
  d.Send(Matrix({{7, "first", 1, kM0}}));
  d.Send(Matrix({{7, "second", 1, kM0}}));
  d.Send(Matrix({{7, "third", 1, kM0}}));  // two pending: the oldest goes to the archive
  series::SetMaxMetricsPerPayload(100);
  d.Send(Matrix({{7, "fourth", 1, kM0}}));  // would fit the newest unit, but no merging
  d.Sync();

  std::vector<std::pair<std::string, payload::Payload>> archived = d.Archived();
  ASSERT_THAT(archived, SizeIs(2));
  EXPECT_EQ(archived[0].first, "queuePending");
  EXPECT_EQ(archived[0].second, Series(7, "first"));  // it had been packed
  EXPECT_EQ(archived[1].first, "queuePending");
  EXPECT_EQ(archived[1].second, Series(7, "second"));

  d.Tick(kM0 + 90);
  d.Sync();
  std::vector<deliver::PendingUnit> units = d.Dispatched();
  ASSERT_THAT(units, SizeIs(2));
  EXPECT_EQ(NamesOf(units[0]), (std::multiset<std::string>{"third"}));
  EXPECT_EQ(NamesOf(units[1]), (std::multiset<std::string>{"fourth"}));
}

TEST_F(DispatcherTest, ReturnedUnitsGoFirstOrToTheArchiveWhenTheBacklogIsFull) {
  test_support::LogCapture logs;
  deliver::aggregatorBacklog small(2, 12);
  PayloadLimit limit(1);
  DispatcherHarness d(small);
  d.Send(Matrix({{7, "new", 1, kM0}}));
  ASSERT_TRUE(d.retries.Send(deliver::NewPendingUnit(Series(9, "returned"))));
  ASSERT_TRUE(d.retries.Send(deliver::NewPendingUnit(Series(9, "one.too.many"))));
  d.Sync();
  EXPECT_THAT(logs.Lines("[INFO]"),
              ::testing::Contains(EndsWith("pushToFront: 1 sample(s) in backlog")));
  std::vector<std::pair<std::string, payload::Payload>> archived = d.Archived();
  ASSERT_THAT(archived, SizeIs(1));
  EXPECT_EQ(archived[0].first, "pushToFront");
  EXPECT_EQ(archived[0].second, Series(9, "one.too.many"));

  d.Tick(kM0 + 90);
  d.Sync();
  std::vector<deliver::PendingUnit> units = d.Dispatched();
  ASSERT_THAT(units, SizeIs(2));
  EXPECT_EQ(NamesOf(units[0]), (std::multiset<std::string>{"returned"}));
  EXPECT_EQ(NamesOf(units[1]), (std::multiset<std::string>{"new"}));
}

TEST_F(DispatcherTest, AReturnedPackedUnitTakesNoMoreSeries) {
  DispatcherHarness d(backlog);
  deliver::PendingUnit packed = deliver::NewPendingUnit(Series(9, "returned"));
  ASSERT_TRUE(
      packed.Pack([](const payload::Payload& p) { return payload::GetSeriesCompressed(p, -1); })
          .ok());
  ASSERT_TRUE(d.retries.Send(std::move(packed)));
  d.Send(Matrix({{7, "next", 1, kM0}}));  // the only unit is packed: a new one starts
  d.Tick(kM0 + 90);
  d.Sync();
  std::vector<deliver::PendingUnit> units = d.Dispatched();
  ASSERT_THAT(units, SizeIs(2));
  EXPECT_TRUE(units[0].IsPacked());
  EXPECT_EQ(NamesOf(units[0]), (std::multiset<std::string>{"returned"}));
  EXPECT_EQ(NamesOf(units[1]), (std::multiset<std::string>{"next"}));
}

TEST_F(DispatcherTest, ASlowSenderLeavesUnitsPendingAndTheTaskUnhealthy) {
  test_support::LogCapture logs;
  PayloadLimit limit(1);
  DispatcherHarness d(backlog);
  for (const char* name : {"a", "b", "c"}) d.Send(Matrix({{7, name, 1, kM0}}));
  d.Tick(kM0 + 90);
  d.Sync();
  EXPECT_EQ(d.dispatch.Len(), 2u);  // the sender has not taken any
  EXPECT_THAT(
      logs.Lines("[INFO]"),
      ::testing::Contains(EndsWith(
          "dispatcher: dispatch queue is full, will re-attempt observations dispatch later")));
  EXPECT_THAT(logs.Lines("dispatcher: 1 samples remaining in queue after dispatch"), SizeIs(1));
  EXPECT_THAT(d.States(), ElementsAre("Error"));
  EXPECT_EQ(d.stats.PendingUnits(), 1u);  // what the status socket shows

  std::vector<deliver::PendingUnit> units = d.Dispatched();
  ASSERT_THAT(units, SizeIs(2));
  EXPECT_EQ(NamesOf(units[0]), (std::multiset<std::string>{"a"}));
  d.Tick(kM0 + 150);
  d.Sync();
  units = d.Dispatched();
  ASSERT_THAT(units, SizeIs(1));
  EXPECT_EQ(NamesOf(units[0]), (std::multiset<std::string>{"c"}));
  EXPECT_THAT(d.States(), ElementsAre("Error", "OK"));
  EXPECT_EQ(d.stats.PendingUnits(), 0u);
}

TEST_F(DispatcherTest, EmptyTicksInARowTurnTheTaskUnhealthy) {
  test_support::LogCapture logs;
  DispatcherHarness d(backlog);
  for (uint32_t i = 0; i < 4; ++i) d.Tick(kM0 + 60 * i);
  d.Sync();
  EXPECT_THAT(d.States(), ElementsAre("OK", "OK", "Error", "Error"));
  std::vector<std::string> lines = logs.Lines("dispatcher: pending empty");
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[0], HasSubstr("[WARN]"));
  EXPECT_THAT(lines[0], EndsWith("dispatcher: pending empty 3 ticks in a row"));
  EXPECT_THAT(lines[1], EndsWith("dispatcher: pending empty 4 ticks in a row"));

  d.Send(Matrix({{7, "back", 1, kM0}}));
  d.Tick(kM0 + 240);
  d.Sync();
  EXPECT_THAT(logs.Lines("dispatcher: pending no longer empty"), SizeIs(1));
  EXPECT_EQ(d.States().back(), "OK");
}

TEST_F(DispatcherTest, AClosedTickerEndsTheTaskAndClosesDispatch) {
  test_support::LogCapture logs;
  DispatcherHarness d(backlog);
  d.sendTick.Close();
  deliver::PendingUnit u;
  EXPECT_EQ(d.dispatch.RecvFor(u, 5s), core::ChanStatus::kClosed);
  d.JoinTask();
  EXPECT_THAT(logs.Lines("dispatcher: ticker closed before dispatch"), SizeIs(1));
}

// At shutdown every pending unit reaches the sender before `dispatch` closes, and so do a
// minute already waiting in `outbound` and a unit already waiting in `retries` when
// `closeDispatch` fires; only what arrives afterwards is dropped. Which ready queue the
// dispatcher takes first is random, so the scenario runs several times.
TEST_F(DispatcherTest, ShutdownDeliversPendingAndWhatAlreadyWaitsInTheQueues) {
  PayloadLimit limit(1);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    test_support::LogCapture logs;
    DispatcherHarness d(backlog, Capacities{1024, 14});
    d.Send(Matrix({{7, "first", 1, kM0}}));
    d.HoldPacking(true);
    std::thread second([&] { d.Send(Matrix({{7, "second", 1, kM0}})); });
    ASSERT_TRUE(d.WaitUntilPacking());  // the dispatcher is busy packing "first"
    second.join();
    ASSERT_EQ(d.outbound.TrySend(Matrix({{7, "waiting.minute", 1, kM0 + 60}})),
              core::ChanStatus::kOk);
    ASSERT_EQ(d.retries.TrySend(deliver::NewPendingUnit(Series(9, "returned"))),
              core::ChanStatus::kOk);
    d.closeDispatch.Close();
    d.HoldPacking(false);

    std::multiset<std::string> delivered;
    for (const deliver::PendingUnit& u : d.DispatchedUntilClosed()) delivered.merge(NamesOf(u));
    EXPECT_EQ(delivered,
              (std::multiset<std::string>{"first", "second", "waiting.minute", "returned"}));
    EXPECT_THAT(logs.Lines("discarded"), IsEmpty());

    // The sender hands a unit back after the final delivery: it has nowhere to go.
    ASSERT_TRUE(d.retries.Send(deliver::NewPendingUnit(Series(9, "too.late"))));
    for (int i = 0; i < 5000 && d.retries.Len() > 0; ++i) std::this_thread::sleep_for(1ms);
    d.Tick(kM0 + 120);  // the tick after closing ends the task
    d.JoinTask();
    EXPECT_THAT(logs.Lines("[WARN]"), ::testing::Contains(EndsWith("dispatcher: retry discarded")));
  }
}

// Once the task has ended after the final delivery nobody reads `outbound` again: it is
// closed, so a late matrix from the accumulation loop is refused at once instead of
// waiting for room, and what still waited there is dropped with the usual warning.
TEST_F(DispatcherTest, EndingAfterTheFinalDeliveryClosesOutbound) {
  test_support::LogCapture logs;
  DispatcherHarness d(backlog, Capacities{1, 14});
  d.closeDispatch.Close();
  EXPECT_THAT(d.DispatchedUntilClosed(), IsEmpty());
  ASSERT_EQ(d.outbound.TrySend(Matrix({{7, "late", 1, kM0}})), core::ChanStatus::kOk);
  d.Tick(kM0 + 120);  // the tick after closing ends the task
  d.JoinTask();
  EXPECT_TRUE(d.outbound.Closed());
  // Refused as closed, not as full: a waiting send would return too.
  EXPECT_EQ(d.outbound.TrySend(Matrix({{7, "later", 1, kM0 + 60}})), core::ChanStatus::kClosed);
  EXPECT_THAT(logs.Lines("dispatcher: newMatrix discarded"), SizeIs(1));
}

}  // namespace
}  // namespace plx::deliver
