#include "core/uptime.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/manual_clock.h"

namespace plx::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// A clock whose monotonic reading the test sets anywhere, backwards included, to check
// the counter's guard against a reading before its start.
class SetMonotonicClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return {}; }
  steady_clock::time_point Monotonic() override { return mono; }
  bool WaitFor(Mutex&, CondVar&, std::chrono::nanoseconds,
               const std::function<bool()>& stop) override {
    return stop();
  }
  steady_clock::time_point mono = steady_clock::time_point{} + seconds(1000);
};

TEST(UptimeCounter, CountsWholeSecondsFromOne) {
  SetMonotonicClock clock;
  UptimeCounter up(clock);
  const steady_clock::time_point start = clock.mono;
  struct Case {
    steady_clock::duration since_start;
    uint32_t want;
  } cases[] = {
      {seconds(0), 1},   {milliseconds(999), 1},  {seconds(1), 2},  {milliseconds(1500), 2},
      {seconds(59), 60}, {seconds(86400), 86401}, {-seconds(5), 1},  // a clock reading before the
                                                                     // start never gives less than
                                                                     // 1
  };
  for (const auto& c : cases) {
    clock.mono = start + c.since_start;
    EXPECT_EQ(up.Seconds(), c.want) << c.want;
  }
}

TEST(UptimeCounter, WrapsLikeA32BitCount) {
  test_support::ManualClock clock;
  UptimeCounter up(clock);
  clock.Advance(seconds(4294967295ll));
  EXPECT_EQ(up.Seconds(), 0u);
  clock.Advance(seconds(1));
  EXPECT_EQ(up.Seconds(), 1u);
}

TEST(UptimeCounter, SettingTheWallClockDoesNotMoveIt) {
  test_support::ManualClock clock;
  UptimeCounter up(clock);
  clock.Advance(seconds(10));
  clock.StepWall(-std::chrono::hours(1));
  EXPECT_EQ(up.Seconds(), 11u);
  clock.StepWall(std::chrono::hours(5));
  EXPECT_EQ(up.Seconds(), 11u);
  clock.Advance(seconds(1));
  EXPECT_EQ(up.Seconds(), 12u);
}

TEST(GetUptimeSeconds, ProcessWideAndMonotonic) {
  const uint32_t a = GetUptimeSeconds();
  EXPECT_GE(a, 1u);
  EXPECT_LE(a, 3600u);  // this test binary has not run for an hour
  EXPECT_EQ(&ProcessUptime(), &ProcessUptime());
  EXPECT_GE(GetUptimeSeconds(), a);
}

}  // namespace
}  // namespace plx::core
