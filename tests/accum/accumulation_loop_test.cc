#include "accum/accumulation_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accum/aggregator.h"
#include "core/byte_stream.h"
#include "core/step_guard_clock.h"
#include "log/logger.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace plx::core {
void PrintTo(const metric::DataPoint& p, std::ostream* os) {
  *os << "(" << p.Value << " @" << p.Timestamp.sec << ")";
}
}  // namespace plx::core

namespace plx::accum {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

constexpr uint64_t kOwn = 42;
constexpr uint64_t kOther = 7;
// A whole minute (2023-11-14 22:14:00 UTC).
constexpr uint32_t kM0 = 1700000040;
static_assert(kM0 % 60 == 0);

std::chrono::system_clock::time_point At(uint32_t sec) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(sec));
}

metric::Observation Obs(uint64_t host, std::string name, double value, uint8_t type, uint32_t ts) {
  metric::Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = type;
  o.Timestamp = core::Ts(ts);
  return o;
}

metric::DataPoint Pt(double v, uint32_t ts) {
  return metric::DataPoint{v, core::Ts(ts)};
}

metric::Points PointsOf(const metric::ObservationMatrix& m, uint64_t host, std::string_view name) {
  return m.GetObservationVector(metric::ObservationKey{host, std::string(name)}).GetPoints();
}

// One accumulation loop on its own thread, driven through its real queues. Incoming and
// the tick queue are hand-overs, so a send returns only once the loop has taken the
// value, and the next send only once the loop has finished with it.
class LoopHarness {
 public:
  // With realTicker the loop opens the product's private ticker on its clock; otherwise
  // the test delivers every tick itself (Tick). The loop's clock is `loopClock`, or
  // `clock` when that is null.
  LoopHarness(std::string saveFile, test_support::ManualClock& clock,
              deliver::aggregatorBacklog& backlog, SelfMetricTotals& totals, bool realTicker,
              core::Clock* loopClock = nullptr)
      : clock_(clock) {
    health_ = registry_.Start("accumulate");
    health_->Subscribe([this](const std::string& s) {
      std::lock_guard lk(mu_);
      states_.push_back(s);
    });
    AccumulationSettings settings;
    settings.hostId = kOwn;
    settings.saveFile = std::move(saveFile);
    AccumulationContext ctx{incoming,
                            outbound,
                            *health_,
                            loopClock != nullptr ? *loopClock : clock,
                            backlog,
                            seriesCounts,
                            totals,
                            [this] { return Stats(); },
                            [this](core::Clock&) {
                              SnapshotTicks t;
                              t.ticks = ticks_;
                              t.release = [this] { released_ = true; };
                              return t;
                            }};
    if (realTicker) ctx.openTicker = nullptr;
    ctx.beforeSnapshot = [this](core::Ts at) {
      std::unique_lock lk(mu_);
      if (at != holdSnapshotAt_) return;
      snapshotHeld_ = true;
      cv_.notify_all();
      cv_.wait(lk, [this] { return holdSnapshotAt_ == core::Ts(); });
      snapshotHeld_ = false;
    };
    ctx.delivered = [this, file = settings.saveFile] {
      std::lock_guard lk(mu_);
      deliveredCalls_++;
      outboundAtDelivered_ = outbound.Len();
      stateAtDelivered_ = std::filesystem::exists(file);
    };
    task_ = std::thread([settings, ctx] {
      AccumulationLoop loop(settings, ctx);
      loop.Run();
    });
  }
  ~LoopHarness() { Stop(); }

  // Delivers the tick of second `sec` (200 ms into it, as the private ticker does).
  void Tick(uint32_t sec) {
    clock_.Set(At(sec) + 200ms);
    ASSERT_TRUE(ticks_->Send(At(sec) + 200ms));
  }
  void Ticks(uint32_t from, uint32_t to) {
    for (uint32_t s = from; s <= to; ++s) Tick(s);
  }
  void Send(metric::ObservationBatch batch) { ASSERT_TRUE(incoming.Send(std::move(batch))); }
  // Returns once the loop has finished with everything sent before (an empty batch
  // changes nothing).
  void Sync() { Send({}); }

  // Closes incoming and waits for the loop to end.
  void Stop() {
    incoming.Close();
    if (task_.joinable()) task_.join();
  }

  // The next matrix on outbound, or an empty one after a generous wait.
  std::optional<metric::ObservationMatrix> NextMatrix() {
    metric::ObservationMatrix m;
    if (outbound.RecvFor(m, 5s) != core::ChanStatus::kOk) return std::nullopt;
    return m;
  }

  void SetStats(api::Stats s) {
    std::lock_guard lk(mu_);
    stats_ = std::move(s);
  }
  // While held, the loop stops inside its per-second step (when it reads the statistics).
  void HoldStats(bool hold) {
    {
      std::lock_guard lk(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  bool WaitUntilHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [this] { return waiting_; });
  }

  std::vector<std::string> States() {
    std::lock_guard lk(mu_);
    return states_;
  }
  bool Released() const { return released_; }

  // The snapshot of time `at` waits on the worker before it is built, until released
  // (a zero time).
  void HoldSnapshot(core::Ts at) {
    {
      std::lock_guard lk(mu_);
      holdSnapshotAt_ = at;
    }
    cv_.notify_all();
  }
  bool WaitUntilSnapshotHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [this] { return snapshotHeld_; });
  }
  // What the loop's `delivered` saw: how often it was called, the matrices on outbound and
  // whether the state file existed at its last call.
  struct DeliveredView {
    int calls = 0;
    size_t outbound = 0;
    bool stateSaved = false;
  };
  DeliveredView Delivered() {
    std::lock_guard lk(mu_);
    return {deliveredCalls_, outboundAtDelivered_, stateAtDelivered_};
  }

  IncomingChan incoming{0};
  OutboundChan outbound{1024};
  deliver::SeriesCounts seriesCounts;

 private:
  api::Stats Stats() {
    std::unique_lock lk(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return !hold_; });
    waiting_ = false;
    return stats_;
  }

  test_support::ManualClock& clock_;
  checkin::Registry registry_;
  std::shared_ptr<checkin::State> health_;
  std::shared_ptr<ticker::TickChan> ticks_ = core::MakeChan<ticker::Tick>(0);
  std::atomic<bool> released_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  api::Stats stats_;
  bool hold_ = false;
  bool waiting_ = false;
  core::Ts holdSnapshotAt_;
  bool snapshotHeld_ = false;
  int deliveredCalls_ = 0;
  size_t outboundAtDelivered_ = 0;
  bool stateAtDelivered_ = false;
  std::vector<std::string> states_;
  std::thread task_;
};

class AccumulationLoopTest : public ::testing::Test {
 protected:
  std::unique_ptr<LoopHarness> StartLoop(bool realTicker = false,
                                         core::Clock* loopClock = nullptr) {
    return std::make_unique<LoopHarness>(saveFile, clock, backlog, totals, realTicker, loopClock);
  }

  test_support::TempDir dir;
  std::string saveFile = dir.File("aggregator.dat");
  test_support::ManualClock clock{At(kM0)};
  deliver::aggregatorBacklog backlog{5, 12};
  SelfMetricTotals totals;
};

TEST_F(AccumulationLoopTest, ObservationsBecomeOneMatrixPerFinishedMinute) {
  test_support::LogCapture logs;
  auto loop = StartLoop();
  loop->Tick(kM0 + 5);  // the first attempt: snapshot time kM0, nothing finished yet
  clock.Set(At(kM0 + 10));
  loop->Send({Obs(kOther, "req.count", 3, 'c', kM0 + 10),
              Obs(kOther, "req.count", 2, 'c', kM0 + 10),
              Obs(kOther, "req.count", 4, 'c', kM0 + 11)});
  loop->Send({Obs(0, "disk.free", 5, 'g', kM0 + 20), Obs(0, "disk.free", 9, 'g', kM0 + 20)});
  loop->Send({});
  loop->Tick(kM0 + 21);
  loop->Tick(kM0 + 64);  // snapshot time kM0+59 is still in the first minute
  loop->Sync();
  EXPECT_EQ(loop->outbound.Len(), 0u);
  loop->Tick(kM0 + 65);  // snapshot time kM0+60: the first minute is finished

  std::optional<metric::ObservationMatrix> m = loop->NextMatrix();
  ASSERT_TRUE(m.has_value());
  // Counter seconds become per-second rates; host 0 is the agent's own host.
  EXPECT_THAT(PointsOf(*m, kOther, "req.count"), ElementsAre(Pt(5, kM0 + 10), Pt(4, kM0 + 11)));
  EXPECT_THAT(PointsOf(*m, kOwn, "disk.free"), ElementsAre(Pt(5, kM0 + 20)));
  EXPECT_THAT(PointsOf(*m, 0, "disk.free"), IsEmpty());
  // The own beacon every second; one for the other host at the tick after its data; none
  // for host 0.
  EXPECT_THAT(PointsOf(*m, kOwn, kBeaconMetric), ElementsAre(Pt(1, kM0 + 5), Pt(1, kM0 + 21)));
  EXPECT_THAT(PointsOf(*m, kOther, kBeaconMetric), ElementsAre(Pt(1, kM0 + 21)));
  EXPECT_THAT(PointsOf(*m, 0, kBeaconMetric), IsEmpty());
  EXPECT_THAT(PointsOf(*m, kOwn, kMetricsSeenMetric), ElementsAre(Pt(5, kM0 + 21)));
  // Nothing of the next minute (the ticks at +64 and +65) has been cut.
  EXPECT_EQ(m->GetObservationKeys().size(), 5u);

  // The tick at +125 is lost; the one at +126 still cuts the second minute.
  loop->Tick(kM0 + 126);
  m = loop->NextMatrix();
  ASSERT_TRUE(m.has_value());
  EXPECT_THAT(PointsOf(*m, kOwn, kBeaconMetric), ElementsAre(Pt(1, kM0 + 64), Pt(1, kM0 + 65)));
  EXPECT_THAT(PointsOf(*m, kOther, "req.count"), IsEmpty());
  loop->Tick(kM0 + 127);
  loop->Sync();
  EXPECT_EQ(loop->outbound.Len(), 0u);

  EXPECT_EQ(backlog.Len(), 5);  // no delayed metric seen
  loop->Stop();
  EXPECT_TRUE(loop->Released());
  EXPECT_THAT(logs.Lines("accumulate: incoming closed; saving state"), SizeIs(1));
  EXPECT_THAT(logs.Lines("[INFO]"),
              ::testing::Contains(::testing::HasSubstr("accumulate: saved state")));
}

TEST_F(AccumulationLoopTest, SelfMetricsReportApiRequestsAndBytesPerHost) {
  auto loop = StartLoop();
  loop->Tick(kM0 + 5);
  loop->Sync();
  loop->SetStats({10, 100, {{"metrics", 0}}});
  loop->Tick(kM0 + 30);
  loop->Sync();
  // Host 7 contributed 3 series, the own host 1, since the last split; a host with two
  // series or fewer is not counted (the series counts drop it).
  loop->seriesCounts.updateObsPerHost(
      {payload::HostMetrics{kOther, std::vector<payload::MetricSeries>(3)},
       payload::HostMetrics{kOwn, std::vector<payload::MetricSeries>(1)},
       payload::HostMetrics{9, std::vector<payload::MetricSeries>(2)}},
      kOwn);
  loop->SetStats({13, 1000, {{"metrics", 400}, {"agents", 600}}});
  loop->Tick(kM0 + 31);
  loop->Sync();
  // Unchanged metrics bytes: no split, so the counts added now wait for the next one.
  loop->seriesCounts.updateObsPerHost(
      {payload::HostMetrics{kOther, std::vector<payload::MetricSeries>(5)}}, kOwn);
  loop->Tick(kM0 + 32);
  loop->Tick(kM0 + 65);

  std::optional<metric::ObservationMatrix> m = loop->NextMatrix();
  ASSERT_TRUE(m.has_value());
  // Requests: the running total as a rate (first sample only sets the base), and the
  // per-second count.
  EXPECT_THAT(PointsOf(*m, kOwn, kOwnRequestsMetric),
              ElementsAre(Pt(10.0 / 25, kM0 + 30), Pt(3, kM0 + 31)));
  EXPECT_THAT(PointsOf(*m, kOwn, kAllRequestsMetric),
              ElementsAre(Pt(10, kM0 + 30), Pt(3, kM0 + 31)));
  // 400 metrics bytes over 4 series: 300 for host 7, 100 for the own host, which adds
  // them to its other bytes (1000 - 400 - the 100 reported a second earlier = 500).
  EXPECT_THAT(PointsOf(*m, kOther, kAllBytesSentMetric), ElementsAre(Pt(300, kM0 + 31)));
  EXPECT_THAT(PointsOf(*m, kOther, kMetricsBytesSentMetric), ElementsAre(Pt(300, kM0 + 31)));
  EXPECT_THAT(PointsOf(*m, kOwn, kMetricsBytesSentMetric), ElementsAre(Pt(100, kM0 + 31)));
  EXPECT_THAT(PointsOf(*m, 9, kMetricsBytesSentMetric), IsEmpty());
  EXPECT_THAT(PointsOf(*m, kOwn, kOwnBytesSentMetric),
              ElementsAre(Pt(100, kM0 + 30), Pt(600, kM0 + 31)));
  EXPECT_THAT(PointsOf(*m, kOwn, kAllBytesSentMetric),
              ElementsAre(Pt(100, kM0 + 30), Pt(600, kM0 + 31)));
  loop->Stop();
  EXPECT_EQ(totals.previousRequests, 13u);
  EXPECT_EQ(totals.previousMetricsBytes, 400u);
  EXPECT_EQ(totals.sentBytesBase, 600u);
  EXPECT_EQ(loop->seriesCounts.Take().at(kOther), 5u);
}

TEST_F(AccumulationLoopTest, SilenceWarnsThenErrorsAndLogsEveryMinute) {
  test_support::LogCapture logs;
  auto loop = StartLoop();
  loop->Ticks(kM0 + 1, kM0 + 59);
  loop->Sync();
  std::vector<std::string> states = loop->States();
  ASSERT_THAT(states, SizeIs(59));
  EXPECT_EQ(std::count(states.begin(), states.end(), "Warn"), 59);
  EXPECT_THAT(logs.Lines("no metrics"), IsEmpty());

  loop->Ticks(kM0 + 60, kM0 + 121);
  loop->Sync();
  states = loop->States();
  ASSERT_THAT(states, SizeIs(121));
  EXPECT_EQ(std::count(states.begin() + 59, states.end(), "Error"), 62);
  std::vector<std::string> lines = logs.Lines("accumulate: no metrics in the past");
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("[WARN]"));
  EXPECT_THAT(lines[0], ::testing::EndsWith("accumulate: no metrics in the past 60 seconds"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("accumulate: no metrics in the past 120 seconds"));

  clock.Set(At(kM0 + 122));
  loop->Send({Obs(0, "x", 1, 'g', kM0 + 122)});
  loop->Tick(kM0 + 122);
  loop->Tick(kM0 + 123);
  loop->Sync();
  states = loop->States();
  EXPECT_EQ(states[121], "OK");
  EXPECT_EQ(states[122], "Warn");  // the silence count started again
}

TEST_F(AccumulationLoopTest, StateSurvivesARestartWithoutLosingThePartialMinute) {
  test_support::LogCapture logs;
  {
    auto loop = StartLoop();
    loop->Tick(kM0 + 5);
    clock.Set(At(kM0 + 10));
    loop->Send({Obs(kOther, "req.count", 3, 'c', kM0 + 10)});
    loop->Send({Obs(kOther, "req.count", 4, 'c', kM0 + 30)});
    loop->Stop();
    EXPECT_EQ(loop->outbound.Len(), 0u);
  }
  ASSERT_TRUE(std::filesystem::exists(saveFile));
  EXPECT_THAT(logs.Lines("accumulate: saved state"), SizeIs(1));
  // Only the finished state file is left, nothing written aside.
  EXPECT_EQ(std::distance(
                std::filesystem::directory_iterator(std::filesystem::path(saveFile).parent_path()),
                std::filesystem::directory_iterator()),
            1);

  clock.Set(At(kM0 + 40));
  auto loop = StartLoop();
  clock.Set(At(kM0 + 50));
  loop->Send({Obs(kOther, "req.count", 5, 'c', kM0 + 50)});
  EXPECT_THAT(logs.Lines("loaded state"), SizeIs(1));
  EXPECT_FALSE(std::filesystem::exists(saveFile));  // a state is used once
  loop->Tick(kM0 + 65);
  std::optional<metric::ObservationMatrix> m = loop->NextMatrix();
  ASSERT_TRUE(m.has_value());
  EXPECT_THAT(PointsOf(*m, kOther, "req.count"),
              ElementsAre(Pt(3, kM0 + 10), Pt(4, kM0 + 30), Pt(5, kM0 + 50)));
}

TEST_F(AccumulationLoopTest, UnusableStateFilesAreReportedDeletedAndIgnored) {
  struct Case {
    const char* contents;  // nullptr: no file
    const char* line;
    const char* level;
  };
  for (const Case& c : {Case{nullptr, "not found", "[DEBUG]"},
                        Case{"not a state", "error loading state:", "[WARN]"}}) {
    SCOPED_TRACE(c.line);
    test_support::LogCapture logs;
    if (c.contents) std::ofstream(saveFile) << c.contents;
    auto loop = StartLoop();
    loop->Tick(kM0 + 5);  // the loop runs: restoring is over
    std::vector<std::string> lines = logs.Lines(c.line);
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], ::testing::HasSubstr(c.level));
    if (!c.contents) {
      EXPECT_THAT(lines[0], ::testing::HasSubstr("state file " + saveFile));
    }
    EXPECT_FALSE(std::filesystem::exists(saveFile));
    EXPECT_THAT(logs.Lines("loaded state"), IsEmpty());
    loop->Stop();
    std::filesystem::remove(saveFile);
  }
}

// A kill during the save leaves the new file beside the state file, never renamed. The
// next start removes it, and only it.
TEST_F(AccumulationLoopTest, WhatAnInterruptedSaveLeftIsRemovedAtStart) {
  test_support::LogCapture logs;
  const std::string abandoned = saveFile + ".tmp.0123456789abcdef";
  const std::string lookalike = saveFile + ".tmp.0123456789ABCDEF";
  std::ofstream(abandoned) << "half a state";
  std::ofstream(lookalike) << "someone else's";
  auto loop = StartLoop();
  loop->Tick(kM0 + 5);  // the loop runs: its start is over
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(lookalike));
  std::vector<std::string> lines = logs.Lines("accumulate: removed unfinished state file");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("[WARN]"));
  EXPECT_THAT(lines[0], ::testing::EndsWith(" " + abandoned));
  loop->Stop();
  EXPECT_TRUE(std::filesystem::exists(saveFile));
  EXPECT_TRUE(std::filesystem::exists(lookalike));
}

TEST_F(AccumulationLoopTest, AStateFileThatCannotBeCreatedIsReported) {
  test_support::LogCapture logs;
  saveFile = dir.File("no-such-dir/aggregator.dat");
  auto loop = StartLoop();
  loop->Stop();
  std::vector<std::string> lines = logs.Lines("os.Create() error saving state:");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("[WARN]"));
  EXPECT_THAT(logs.Lines("accumulate: saved state"), IsEmpty());
}

TEST_F(AccumulationLoopTest, DelayedMetricsRaiseTheBacklogLimit) {
  test_support::LogCapture logs;
  auto loop = StartLoop();
  loop->Tick(kM0 + 5);
  clock.Set(At(kM0 + 59));
  loop->Send({Obs(0, "aws.ec2.cpu", 5, 'g', kM0 + 10), Obs(0, "aws.ec2.cpu", 6, 'g', kM0 + 59)});
  loop->Tick(kM0 + 65);
  std::optional<metric::ObservationMatrix> m = loop->NextMatrix();
  ASSERT_TRUE(m.has_value());
  EXPECT_THAT(PointsOf(*m, kOwn, "aws.ec2.cpu"), ElementsAre(Pt(5, kM0 + 10), Pt(6, kM0 + 59)));
  EXPECT_EQ(backlog.Len(), 12);
  EXPECT_THAT(logs.Lines("backlog: resizing from 5 to 12"), SizeIs(1));
}

TEST_F(AccumulationLoopTest, ThePrivateTickerOnTheLoopsClockCutsTheMinute) {
  clock.Set(At(kM0 + 10));
  auto loop = StartLoop(/*realTicker=*/true);
  loop->Send({Obs(kOther, "req.count", 3, 'c', kM0 + 10)});
  // The test clock moves in quarter seconds; the ticker may drop ticks the loop has not
  // taken yet, so the minute is cut at the first tick the loop sees after it ended.
  std::optional<metric::ObservationMatrix> m;
  for (int step = 0; step < 4 * 200 && !m; ++step) {
    clock.Advance(250ms);
    std::this_thread::sleep_for(1ms);
    metric::ObservationMatrix got;
    if (loop->outbound.TryRecv(got) == core::ChanStatus::kOk) m = std::move(got);
  }
  ASSERT_TRUE(m.has_value());
  EXPECT_THAT(PointsOf(*m, kOther, "req.count"), ElementsAre(Pt(3, kM0 + 10)));
  EXPECT_GE(clock.Now(), At(kM0 + 65));
  loop->Stop();
}

// The host's clock set back three minutes (a time daemon correcting it, a resumed virtual
// machine) while the monotonic clock runs on, with the loop on the process clock's guard
// and its own private ticker. The agent's time goes on, so no sample stamped on arrival
// is dropped as stale, the minute under way is cut on time, and no minute is cut twice.
TEST_F(AccumulationLoopTest, AWallClockSetBackLosesNoSampleAndCutsNoMinuteTwice) {
  test_support::LogCapture logs;
  log::Logger warnings;
  clock.Set(At(kM0 + 10));
  core::StepGuardClock agentClock(clock, &warnings);
  auto loop = StartLoop(/*realTicker=*/true, &agentClock);

  // One sample per quarter second, stamped with the agent's time as a listener stamps it.
  std::map<uint32_t, double> sentPerMinute;
  std::vector<metric::ObservationMatrix> matrices;
  auto quarterSecond = [&] {
    clock.Advance(250ms);
    const core::Ts now = agentClock.NowTs();
    loop->Send({Obs(kOther, "req.count", 1, 'c', now.sec)});
    sentPerMinute[now.Floor(60).sec] += 1;
    std::this_thread::sleep_for(1ms);
    metric::ObservationMatrix m;
    while (loop->outbound.TryRecv(m) == core::ChanStatus::kOk) matrices.push_back(std::move(m));
  };
  auto holdsMinute = [](const metric::ObservationMatrix& m, uint32_t minute) {
    for (const metric::DataPoint& p : PointsOf(m, kOwn, kBeaconMetric)) {
      if (p.Timestamp.Floor(60).sec == minute) return true;
    }
    return false;
  };
  // Waits (in real time, the clocks standing still) until a matrix of `minute` is out.
  auto awaitMinute = [&](uint32_t minute) {
    while (std::none_of(matrices.begin(), matrices.end(), [&](const metric::ObservationMatrix& m) {
      return holdsMinute(m, minute);
    })) {
      std::optional<metric::ObservationMatrix> m = loop->NextMatrix();
      if (!m) return false;
      matrices.push_back(std::move(*m));
    }
    return true;
  };

  // The first minute is cut, then the host's clock is set back in the second.
  while (agentClock.Now() < At(kM0 + 65) + 200ms) quarterSecond();
  ASSERT_TRUE(awaitMinute(kM0));
  while (agentClock.Now() < At(kM0 + 100)) quarterSecond();
  clock.StepWall(-180s);
  const auto steppedAt = clock.Monotonic();
  // The minute under way ends 20 s of the agent's time later and is cut at the tick 5.2 s
  // after that: with the agent's seconds 10% longer while the wall clock catches up, 28 s
  // later. A clock that followed the step would take 205 s, and drop the samples stamped
  // meanwhile as stale, their minutes having been cut.
  while (agentClock.Now() < At(kM0 + 125) + 200ms) quarterSecond();
  const auto cutAfter = clock.Monotonic() - steppedAt;
  ASSERT_TRUE(awaitMinute(kM0 + 60));
  EXPECT_LT(cutAfter, 30s);
  // One more minute, then the loop ends.
  while (agentClock.Now() < At(kM0 + 185) + 200ms) quarterSecond();
  ASSERT_TRUE(awaitMinute(kM0 + 120));
  loop->Stop();
  for (metric::ObservationMatrix m; loop->outbound.TryRecv(m) == core::ChanStatus::kOk;) {
    matrices.push_back(std::move(m));
  }

  EXPECT_THAT(logs.Lines("is stale"), IsEmpty());
  EXPECT_THAT(logs.Lines("[WARN]"),
              ElementsAre(::testing::HasSubstr("clock: wall clock stepped back 3m0s;")));
  // Every second of the sample's series and of the own beacon is delivered once, and each
  // minute whole in one matrix, holding every sample stamped in it.
  std::map<uint32_t, double> deliveredPerMinute;
  std::map<uint32_t, size_t> matrixOfMinute;
  std::set<uint32_t> samples, beacons;
  for (size_t i = 0; i < matrices.size(); ++i) {
    for (const metric::DataPoint& p : PointsOf(matrices[i], kOther, "req.count")) {
      EXPECT_TRUE(samples.insert(p.Timestamp.sec).second) << "second twice: " << p.Timestamp.sec;
      deliveredPerMinute[p.Timestamp.Floor(60).sec] += p.Value;
      auto [it, added] = matrixOfMinute.emplace(p.Timestamp.Floor(60).sec, i);
      EXPECT_EQ(it->second, i) << "minute in two matrices: " << p.Timestamp.Floor(60).sec;
    }
    for (const metric::DataPoint& p : PointsOf(matrices[i], kOwn, kBeaconMetric)) {
      EXPECT_TRUE(beacons.insert(p.Timestamp.sec).second) << "beacon twice: " << p.Timestamp.sec;
    }
  }
  for (uint32_t minute : {kM0, kM0 + 60, kM0 + 120}) {
    EXPECT_GT(sentPerMinute[minute], 60) << "minute " << minute;
  }
  // Every minute but the one still open at the end.
  sentPerMinute.erase(kM0 + 180);
  EXPECT_EQ(deliveredPerMinute, sentPerMinute);
  EXPECT_EQ(matrixOfMinute.size(), 3u);
}

// At shutdown `incoming` is closed just before the dispatcher is told to wind down. A
// minute cut after that could reach the dispatcher too late and be dropped; it must go
// into the state file instead.
TEST_F(AccumulationLoopTest, AMinuteDueAfterIncomingClosedGoesToTheStateFile) {
  auto loop = StartLoop();
  loop->Tick(kM0 + 5);
  clock.Set(At(kM0 + 10));
  loop->Send({Obs(kOther, "req.count", 3, 'c', kM0 + 10)});
  loop->HoldStats(true);
  std::thread ticker([&] { loop->Tick(kM0 + 65); });
  ASSERT_TRUE(loop->WaitUntilHeld());  // the loop is inside the tick at +65
  loop->incoming.Close();
  loop->HoldStats(false);
  ticker.join();
  loop->Stop();
  EXPECT_EQ(loop->outbound.Len(), 0u);

  accum::Aggregator restored(clock);
  std::ifstream in(saveFile, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  core::BytesReader reader(bytes);
  ASSERT_TRUE(restored.Load(reader).ok());
  const metric::ObservationVector* v = restored.Metric({kOther, "req.count"});
  ASSERT_NE(v, nullptr);
  EXPECT_THAT(v->GetPoints(), ElementsAre(Pt(3, kM0 + 10)));
}

// A minute still being cut when `incoming` closes is put on `outbound` before the loop
// says it has delivered, and the state is saved only after that. If the dispatcher has
// closed `outbound` meanwhile, the matrix is dropped with a warning instead of being
// waited on, and the loop still ends and saves.
TEST_F(AccumulationLoopTest, AMinuteInFlightAtTheEndIsDeliveredBeforeTheStateIsSaved) {
  for (const bool outboundClosed : {false, true}) {
    SCOPED_TRACE(outboundClosed ? "outbound closed" : "outbound open");
    std::filesystem::remove(saveFile);
    test_support::LogCapture logs;
    auto loop = StartLoop();
    loop->Tick(kM0 + 5);
    clock.Set(At(kM0 + 10));
    loop->Send({Obs(kOther, "req.count", 3, 'c', kM0 + 10)});
    loop->HoldSnapshot(core::Ts(kM0 + 60));
    loop->Tick(kM0 + 65);  // hands the minute kM0 to the worker, which holds it
    ASSERT_TRUE(loop->WaitUntilSnapshotHeld());
    loop->incoming.Close();
    if (outboundClosed) loop->outbound.Close();
    loop->HoldSnapshot(core::Ts());
    loop->Stop();

    const LoopHarness::DeliveredView d = loop->Delivered();
    EXPECT_EQ(d.calls, 1);
    EXPECT_FALSE(d.stateSaved);
    EXPECT_TRUE(std::filesystem::exists(saveFile));
    if (outboundClosed) {
      EXPECT_EQ(d.outbound, 0u);
      EXPECT_THAT(logs.Lines("accumulate: outbound closed; matrices discarded: 1"), SizeIs(1));
    } else {
      EXPECT_EQ(d.outbound, 1u);
      EXPECT_THAT(logs.Lines("discarded"), IsEmpty());
      std::optional<metric::ObservationMatrix> m = loop->NextMatrix();
      ASSERT_TRUE(m.has_value());
      EXPECT_THAT(PointsOf(*m, kOther, "req.count"), ElementsAre(Pt(3, kM0 + 10)));
    }
  }
}

}  // namespace
}  // namespace plx::accum
