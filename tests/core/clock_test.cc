/*
 * Exercises the mutex, the condition variable and the two clocks. The CondVar and SystemClock
 * tests wait in real time with short limits, while the ManualClock tests move time by hand, so an
 * hour's wait ends at once. The contention hook is cleared again by the test that sets it.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/manual_clock.h"

namespace plx::core {
namespace {

using namespace std::chrono_literals;

TEST(CondVarTest, TimesOutWithoutNotificationAndWakesOnOne) {
  Mutex mu;
  CondVar cv;
  {
    MutexLock lk(mu);
    EXPECT_FALSE(cv.WaitFor(mu, 5ms));
  }
  bool ready = false;
  std::thread t([&] {
    MutexLock lk(mu);
    ready = true;
    cv.NotifyOne();
  });
  {
    // If the thread notified first, ready is already true and the loop skips the wait, so the
    // notification cannot be missed.
    MutexLock lk(mu);
    while (!ready) cv.Wait(mu);
  }
  t.join();
  EXPECT_TRUE(ready);
}

TEST(ContentionHookTest, ReportsOnlyContendedLocks) {
  // Static, so the hook's lambda can use it without a capture.
  static std::atomic<int> reports{0};
  SetContentionHook([](const Mutex*, std::chrono::nanoseconds waited) {
    EXPECT_GE(waited.count(), 0);
    reports++;
  });
  Mutex mu;
  { MutexLock lk(mu); }
  EXPECT_EQ(reports.load(), 0);
  std::atomic<bool> holding{false};
  std::thread t;
  {
    MutexLock lk(mu);
    t = std::thread([&] {
      holding = true;
      MutexLock inner(mu);
    });
    while (!holding) std::this_thread::yield();
    // The flag is set just before the lock attempt; the pause lets the thread reach the held
    // mutex.
    std::this_thread::sleep_for(20ms);
  }
  t.join();
  SetContentionHook(nullptr);
  EXPECT_EQ(reports.load(), 1);
}

TEST(SystemClockTest, WaitForEndsAtTheDeadlineOrTheStopCondition) {
  Mutex mu;
  CondVar cv;
  bool stop = false;
  MutexLock lk(mu);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SystemClock().WaitFor(mu, cv, 20ms, [&] { return stop; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  stop = true;
  EXPECT_TRUE(SystemClock().WaitFor(mu, cv, 10s, [&] { return stop; }));
}

TEST(ManualClockTest, WaitsEndWhenTheTestAdvancesTime) {
  test_support::ManualClock clock;
  Mutex mu;
  CondVar cv;
  std::atomic<bool> done{false};
  std::thread t([&] {
    MutexLock lk(mu);
    EXPECT_FALSE(clock.WaitFor(mu, cv, 1h, [] { return false; }));
    done = true;
  });
  // Advancing before the wait began would start its hour later, and 59 plus 1 minutes would not
  // end it.
  ASSERT_TRUE(clock.AwaitWaits(1));
  clock.Advance(59min);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(done.load());
  clock.Advance(1min);
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(ManualClockTest, SettingTheWallClockBackLeavesMonotonicTimeAlone) {
  test_support::ManualClock clock;
  auto mono = clock.Monotonic();
  auto wall = clock.Now();
  clock.StepWall(-1h);
  EXPECT_EQ(clock.Now(), wall - 1h);
  EXPECT_EQ(clock.Monotonic(), mono);
  clock.Advance(1s);
  EXPECT_EQ(clock.Monotonic(), mono + 1s);
}

}  // namespace
}  // namespace plx::core
