// Tests of the process clock's guard against steps of the host's wall clock, on a manual
// base clock whose wall time the tests step alone (as a time daemon or a resumed virtual
// machine does) while its monotonic time runs on only when they advance it.
#include "core/step_guard_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/capture_logger.h"
#include "support/manual_clock.h"

namespace plx::core {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Wall = std::chrono::system_clock;

constexpr Wall::time_point kStart{std::chrono::seconds(1700000000)};

double Seconds(nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// One move of the base clock, and what the guarded clock reads after it.
struct Move {
  nanoseconds advance;   // both clocks
  nanoseconds wallStep;  // the wall clock alone, after the advance
  nanoseconds want;      // the guarded time read, since kStart
  nanoseconds lead;      // its lead over the base's wall time
};

struct StepCase {
  const char* what;
  std::vector<Move> moves;
  std::vector<std::string> warnings;
};

void PrintTo(const StepCase& c, std::ostream* os) {
  *os << c.what;
}

const std::string kBack3m =
    "clock: wall clock stepped back 3m0s; time goes on, 10% slow until the wall clock catches "
    "up in 30m0s";

const StepCase kStepCases[] = {
    {"a step back is not followed; the wall clock catches up while time runs 10% slow",
     {{10s, 0s, 10s, 0s},
      {0s, -180s, 10s, 180s},
      {10s, 0s, 19s, 179s},
      {1790s, 0s, 1630s, 0s},
      {10s, 0s, 1640s, 0s}},
     {kBack3m}},
    {"a step forward is followed",
     {{10s, 0s, 10s, 0s}, {0s, 180s, 190s, 0s}, {10s, 0s, 200s, 0s}},
     {"clock: wall clock stepped forward 3m0s"}},
    {"a step forward and its correction back: time never goes back",
     {{10s, 0s, 10s, 0s},
      {0s, 180s, 190s, 0s},
      {60s, 0s, 250s, 0s},
      {0s, -180s, 250s, 180s},
      {10s, 0s, 259s, 179s}},
     {"clock: wall clock stepped forward 3m0s", kBack3m}},
    {"a step back and its correction forward: the forward step uses the lead up",
     {{10s, 0s, 10s, 0s},
      {0s, -180s, 10s, 180s},
      {10s, 0s, 19s, 179s},
      {0s, 180s, 20s, 0s},
      {10s, 0s, 30s, 0s}},
     {kBack3m,
      "clock: wall clock stepped forward 3m0s; 2m59s of it closes the lead of an earlier step "
      "back"}},
    {"a step back while an earlier one is caught up adds to the lead",
     {{10s, 0s, 10s, 0s}, {0s, -180s, 10s, 180s}, {100s, -20s, 100s, 190s}, {1900s, 0s, 1810s, 0s}},
     {kBack3m,
      "clock: wall clock stepped back 20s; time goes on, 10% slow until the wall clock catches "
      "up in 31m40s"}},
    {"jitter under a second is taken the same way, without a word",
     {{1s, 0s, 1s, 0s},
      {0s, -300ms, 1s, 300ms},
      {1s, 0s, 1900ms, 200ms},
      {0s, 500ms, 2200ms, 0s},
      {1s, 0s, 3200ms, 0s}},
     {}},
    {"a step back of ten minutes is still taken",
     {{10s, 0s, 10s, 0s}, {0s, -600s, 10s, 600s}, {10s, 0s, 19s, 599s}},
     {"clock: wall clock stepped back 10m0s; time goes on, 10% slow until the wall clock "
      "catches up in 1h40m0s"}},
    {"a step back of more than ten minutes is followed",
     {{10s, 0s, 10s, 0s}, {0s, -3600s, -3590s, 0s}, {10s, 0s, -3580s, 0s}},
     {"clock: wall clock stepped back 1h0m0s, more than 10m0s: time goes back with it"}},
};

class Steps : public testing::TestWithParam<StepCase> {};

TEST_P(Steps, TimeReadAfterEachMove) {
  const StepCase& c = GetParam();
  test_support::ManualClock base(kStart);
  test_support::CaptureLogger logger;
  StepGuardClock clock(base, &logger);
  ASSERT_EQ(clock.Now(), kStart);
  for (size_t i = 0; i < c.moves.size(); ++i) {
    const Move& m = c.moves[i];
    base.Advance(m.advance);
    base.StepWall(m.wallStep);
    const Wall::time_point now = clock.Now();
    EXPECT_EQ(Seconds(now - kStart), Seconds(m.want)) << "after move " << i;
    EXPECT_EQ(Seconds(clock.Lead()), Seconds(m.lead)) << "after move " << i;
    EXPECT_EQ(now - clock.Lead(), base.Now()) << "the lead is what it is ahead of the wall";
  }
  // One line per step, however often the clock was read.
  EXPECT_THAT(logger.Lines(), ElementsAreArray(c.warnings));
}

INSTANTIATE_TEST_SUITE_P(WallClockSteps, Steps, testing::ValuesIn(kStepCases));

// Reads every 100 ms across a random walk of steps back and forward of up to ten minutes:
// time never goes back nor stands still, never falls behind the wall clock, and the wall
// clock catches up at last.
TEST(StepGuardClock, NeverGoesBackNorStandsStillAcrossRandomSteps) {
  test_support::ManualClock base(kStart);
  StepGuardClock clock(base);
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int64_t> stepMs(-600000, 600000);
  std::uniform_int_distribution<int> readsBetween(1, 300);
  Wall::time_point last = clock.Now();
  for (int step = 0; step < 200; ++step) {
    for (int r = readsBetween(rng); r > 0; --r) {
      base.Advance(100ms);
      const Wall::time_point now = clock.Now();
      ASSERT_GE(now - last, 90ms) << "step " << step;
      ASSERT_GE(now, base.Now());
      last = now;
    }
    base.StepWall(std::chrono::milliseconds(stepMs(rng)));
    const Wall::time_point now = clock.Now();
    ASSERT_GE(now, last) << "step " << step;
    last = now;
  }
  base.Advance(StepGuardClock::kCatchUpDivisor * clock.Lead());
  EXPECT_EQ(clock.Lead(), 0ns);
  EXPECT_EQ(clock.Now(), base.Now());
}

// The ticker waits as long as this says: each wait must end on the instant asked for,
// not before it, while a lead is being caught up and after.
TEST(StepGuardClock, MonotonicUntilCountsTheSlowerSeconds) {
  struct Case {
    const char* what;
    nanoseconds ahead;
    nanoseconds wantAbout;  // to the nanosecond rounding
  };
  const Case cases[] = {
      {"a second while catching up", 1s, 1111111111ns},
      {"exactly until the lead is gone", 90s, 100s},
      {"past the end of the catching up", 100s, 110s},
      {"a moment already passed", -1s, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ManualClock base(kStart);
    StepGuardClock clock(base);
    clock.Now();
    base.StepWall(-10s);
    const Wall::time_point target = clock.Now() + c.ahead;
    ASSERT_EQ(clock.Lead(), 10s);
    const nanoseconds wait = clock.MonotonicUntil(target);
    EXPECT_NEAR(static_cast<double>(wait.count()), static_cast<double>(c.wantAbout.count()), 2);
    if (wait == 0ns) continue;
    base.Advance(wait - wait / 100);
    EXPECT_LT(clock.Now(), target) << "reached early";
    base.Advance(wait / 100);
    EXPECT_GE(clock.Now(), target) << "not reached when the wait ended";
  }
}

// Lines are stamped with the process clock: the report must not hold the clock's lock.
class ClockReadingLogger final : public Logger {
 public:
  explicit ClockReadingLogger(Clock& clock) : clock_(clock) {}
  void PrintMessage(std::string_view msg) override {
    stamps.push_back(clock_.Now());
    lines.emplace_back(msg);
  }
  void FatalMessage(std::string_view msg) override { PrintMessage(msg); }
  void PanicMessage(std::string_view msg) override { PrintMessage(msg); }

  Clock& clock_;
  std::vector<Wall::time_point> stamps;
  std::vector<std::string> lines;
};

TEST(StepGuardClock, AReportThatReadsTheClockGetsTheTimeAfterTheStep) {
  test_support::ManualClock base(kStart);
  StepGuardClock clock(base);
  ClockReadingLogger logger(clock);
  clock.SetLogger(&logger);
  clock.Now();
  base.Advance(5s);
  base.StepWall(-60s);
  EXPECT_EQ(clock.Now(), kStart + 5s);
  ASSERT_EQ(logger.lines.size(), 1u);
  EXPECT_EQ(logger.stamps[0], kStart + 5s);
  clock.SetLogger(nullptr);
  base.StepWall(-60s);
  clock.Now();
  EXPECT_EQ(logger.lines.size(), 1u) << "no logger, no report";
}

// A restart while the clock ran ahead: the new process's clock is asked to follow on from
// the time stamps the last one used, within the lead the clock may take.
TEST(StepGuardClock, RunsAheadToATimeAlreadyUsedWithinItsLeadLimit) {
  struct Case {
    const char* what;
    nanoseconds leadBefore;  // a step back taken before the request
    nanoseconds target;      // since the wall time at the request
    bool reads;
    nanoseconds lead;  // after the request
    size_t warnings;   // lines reported, the step back included
  } cases[] = {
      {"a time already passed needs no lead", 0s, -30s, true, 0s, 0},
      {"a time ahead is taken as a lead", 0s, 180s, true, 180s, 1},
      {"exactly the limit", 0s, 600s, true, 600s, 1},
      {"beyond the limit: refused, nothing changes", 0s, 601s, false, 0s, 0},
      {"the limit holds for the whole lead", 480s, 601s, false, 480s, 1},
      {"a lead taken before covers what it reaches", 480s, 300s, true, 480s, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::ManualClock base(kStart);
    test_support::CaptureLogger logger;
    StepGuardClock clock(base, &logger);
    clock.Now();
    base.StepWall(-c.leadBefore);
    clock.Now();
    const Wall::time_point target = base.Now() + c.target;
    EXPECT_EQ(clock.RunAheadTo(target), c.reads);
    EXPECT_EQ(Seconds(clock.Lead()), Seconds(c.lead));
    if (c.reads) {
      EXPECT_GE(clock.Now(), target);
    }
    EXPECT_EQ(logger.Lines().size(), c.warnings) << testing::PrintToString(logger.Lines());
  }
  test_support::ManualClock base(kStart);
  test_support::CaptureLogger logger;
  StepGuardClock clock(base, &logger);
  ASSERT_TRUE(clock.RunAheadTo(kStart + 120s));
  EXPECT_THAT(logger.Lines(),
              ElementsAreArray({"clock: time goes on 2m0s ahead of the wall clock, after time "
                                "stamps already used; 10% slow until the wall clock catches up "
                                "in 20m0s"}));
}

// Many threads read while the wall clock is stepped back and forth under them: each sees
// its time only move forward, and each step is reported once.
TEST(StepGuardClock, ConcurrentReadersNeverSeeTimeGoBack) {
  test_support::ManualClock base(kStart);
  test_support::CaptureLogger logger;
  StepGuardClock clock(base, &logger);
  clock.Now();  // the first read only sets the base
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0};
  constexpr int kReaders = 4;
  std::vector<std::thread> readers;
  readers.reserve(kReaders);
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      Wall::time_point last = clock.Now();
      while (!done.load()) {
        const Wall::time_point now = clock.Now();
        if (now < last) backwards++;
        last = now;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    base.Advance(1s);
    base.StepWall(i % 2 == 0 ? -120s : 60s);
    clock.Now();  // each step seen apart from the next, whatever the readers' timing
    std::this_thread::sleep_for(200us);
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(logger.Lines().size(), 50u);
}

}  // namespace
}  // namespace plx::core
