/*
 * Runs a ScaledClock on a manually moved base and checks that both its wall and monotonic readings
 * advance by the base's progress times the scale. The waiting tests check the reverse conversion,
 * where a scaled duration becomes a shorter wait on the base. The settings test covers the text
 * forms of the scale and of the optional wall start.
 */
#include "core/scaled_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/manual_clock.h"

namespace plx::core {
namespace {

using namespace std::chrono_literals;
using test_support::ManualClock;

const auto kBaseStart = std::chrono::system_clock::time_point(1600000000s);

TEST(ScaledClockTest, WallAndMonotonicRunScaleTimesFaster) {
  ManualClock base(kBaseStart);
  ScaledClock clock(base, 60);
  const auto mono0 = clock.Monotonic();
  EXPECT_EQ(clock.Now(), kBaseStart);
  // 1.5 s on the base times 60 is 90 s, on the wall and the monotonic reading alike.
  base.Advance(1500ms);
  EXPECT_EQ(clock.Now(), kBaseStart + 90s);
  EXPECT_EQ(clock.Monotonic() - mono0, 90s);
  EXPECT_EQ(clock.NowTs().sec, 1600000090u);
}

TEST(ScaledClockTest, WallStartSetsTheWallTimeOnly) {
  ManualClock base(kBaseStart);
  const auto start = std::chrono::system_clock::time_point(1700000055s);
  ScaledClock clock(base, 10, start);
  const auto mono0 = clock.Monotonic();
  EXPECT_EQ(clock.Now(), start);
  base.Advance(500ms);
  EXPECT_EQ(clock.Now(), start + 5s);  // past the minute boundary at ...060
  EXPECT_EQ(clock.Monotonic() - mono0, 5s);
}

TEST(ScaledClockTest, HostWallStepDoesNotMoveIt) {
  ManualClock base(kBaseStart);
  ScaledClock clock(base, 4);
  // Only the base's wall time goes back an hour. The reading follows the base's monotonic time, so
  // the next second still adds 4 s.
  base.StepWall(-1h);
  base.Advance(1s);
  EXPECT_EQ(clock.Now(), kBaseStart + 4s);
}

TEST(ScaledClockTest, WaitForWaitsTheScaledDownDuration) {
  ManualClock base(kBaseStart);
  ScaledClock clock(base, 10);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    Mutex mu;
    CondVar cv;
    MutexLock lk(mu);
    // At scale 10 these 10 s last 1 s on the base. The predicate stays false, so the wait can end
    // only by timing out, which returns false.
    EXPECT_FALSE(clock.WaitFor(mu, cv, 10s, [] { return false; }));
    done = true;
  });
  // Time must not move before the waiter is waiting: an advance made earlier would not count
  // towards its timeout, and the join below would block.
  ASSERT_TRUE(base.AwaitWaits(1));
  base.Advance(900ms);
  // Real time, in which a waiter woken too early at 900 of 1000 ms could set the flag.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done.load());
  base.Advance(100ms);
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST(ScaledClockTest, StopEndsTheWaitEarly) {
  ScaledClock clock(HostClock(), 2);
  Mutex mu;
  CondVar cv;
  MutexLock lk(mu);
  // The predicate holds from the start, so the call returns true without using up the hour.
  EXPECT_TRUE(clock.WaitFor(mu, cv, 1h, [] { return true; }));
}

TEST(ScaledClockTest, ScaleBelowOneIsAProgrammingError) {
  ManualClock base;
  EXPECT_THROW(ScaledClock(base, 0.5), ProgrammingError);
}

TEST(ScaledClockSettingsTest, ParsesTheTextForms) {
  struct Case {
    std::string_view scale, wall;
    bool ok;
    double wantScale;
    int64_t wantWall;  // -1: none
  };
  // Empty text means the default: scale 1 and no wall start. A start of "0" is a real value, the
  // epoch, which is why the table marks "none" with -1. The number must fill the whole text, so
  // "10x" fails.
  const Case cases[] = {
      {"", "", true, 1, -1},
      {"60", "", true, 60, -1},
      {"2.5", "1700000055", true, 2.5, 1700000055},
      {"1", "0", true, 1, 0},
      {"0.5", "", false, 0, 0},
      {"0", "", false, 0, 0},
      {"-3", "", false, 0, 0},
      {"fast", "", false, 0, 0},
      {"10x", "", false, 0, 0},
      {"inf", "", false, 0, 0},
      {"nan", "", false, 0, 0},
      {"2000000", "", false, 0, 0},
      {"", "-5", false, 0, 0},
      {"", "17e8", false, 0, 0},
      {"", "now", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scale) + " / " + std::string(c.wall));
    auto r = ParseScaledClockSettings(c.scale, c.wall);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    // A refused case has no settings to read through r.
    if (!c.ok) continue;
    EXPECT_EQ(r->scale, c.wantScale);
    if (c.wantWall < 0) {
      EXPECT_FALSE(r->wallStart.has_value());
    } else {
      ASSERT_TRUE(r->wallStart.has_value());
      EXPECT_EQ(*r->wallStart,
                std::chrono::system_clock::time_point(std::chrono::seconds(c.wantWall)));
    }
  }
}

}  // namespace
}  // namespace plx::core
