/*
 * Runs a body that fails twice and then returns, on a second thread with a manual clock, to show
 * that each retry starts exactly one delay after the failure. The test thread moves the clock only
 * once the runner is waiting on it, so the recorded times are exact.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "core/mutex.h"
#include "proc/robust.h"
#include "support/manual_clock.h"

namespace plx::proc {
namespace {

using namespace std::chrono_literals;

TEST(RobustRetryDelay, TheNextCallComesTheDelayAfterAFailure) {
  test_support::ManualClock clock;
  RunOptions opts;
  opts.clock = &clock;
  opts.retryDelay = 2s;
  opts.logger = [](std::string_view) {};
  const auto start = clock.Monotonic();

  core::Mutex mu;
  std::vector<std::chrono::nanoseconds> callTimes;  // guarded by mu
  std::atomic<int> result{-1};
  std::thread runner([&] {
    result = proc::Run(
        [&] {
          size_t n;
          {
            core::MutexLock lk(mu);
            callTimes.push_back(clock.Monotonic() - start);
            n = callTimes.size();
          }
          if (n < 3) throw std::runtime_error("task failed");
        },
        &opts);
  });
  auto calls = [&] {
    core::MutexLock lk(mu);
    return callTimes.size();
  };

  ASSERT_TRUE(clock.AwaitWaits(1));  // first failure: the runner waits
  clock.Advance(1999ms);
  // Real time, not clock time: it gives a runner that woke too early the chance to make its second
  // call and be caught.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls(), 1u) << "called again before the delay was over";
  clock.Advance(1ms);
  ASSERT_TRUE(clock.AwaitWaits(2));  // second failure
  clock.Advance(2s);
  // The third call returns normally, which ends the run with its two failures as the result.
  runner.join();

  EXPECT_EQ(result.load(), 2);
  core::MutexLock lk(mu);
  ASSERT_EQ(callTimes.size(), 3u);
  EXPECT_EQ(callTimes[0], 0s);
  EXPECT_EQ(callTimes[1], 2s);
  EXPECT_EQ(callTimes[2], 4s);
}

}  // namespace
}  // namespace plx::proc
