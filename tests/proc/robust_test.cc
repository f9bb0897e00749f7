#include "proc/robust.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/manual_clock.h"

namespace plx::proc {
namespace {

using namespace std::chrono_literals;

// Drives a run on a test clock: the body moves the clock by the next gap and fails until
// `failures` failures have happened, then returns. What the runner logs and its give-up
// message are kept.
class RobustRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    opts_.clock = &clock_;
    opts_.logger = [this](std::string_view text) { logged_.emplace_back(text); };
    opts_.giveUp = [this](const std::string& message) { gaveUp_ = message; };
  }

  // Fails `failures` times, the i-th failure `gaps[i]` after the one before (the last gap
  // repeats), then returns normally.
  int RunFailing(int failures, std::vector<std::chrono::milliseconds> gaps) {
    int calls = 0;
    return proc::Run(
        [&] {
          if (calls == failures) return;
          clock_.Advance(gaps[std::min<size_t>(calls, gaps.size() - 1)]);
          calls++;
          throw std::runtime_error("task failed");
        },
        &opts_);
  }

  test_support::ManualClock clock_;  // starts at 2020-09-13 12:26:40 UTC
  RunOptions opts_;
  std::vector<std::string> logged_;
  std::optional<std::string> gaveUp_;
};

TEST_F(RobustRun, ABodyThatReturnsAtOnceCountsNothingAndLogsNothing) {
  opts_.printStack = true;
  int calls = 0;
  EXPECT_EQ(proc::Run([&] { calls++; }, &opts_), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logged_.empty());
}

TEST_F(RobustRun, AgentSettingsTenFailuresOneSecondApartNeverGiveUp) {
  opts_.rateLimit = 1;
  opts_.timeout = 5s;
  EXPECT_EQ(RunFailing(10, {1000ms}), 10);
  EXPECT_FALSE(gaveUp_);
}

TEST_F(RobustRun, AgentSettingsGiveUpOnceTheRateStaysHighForTheTimeOut) {
  opts_.rateLimit = 1;
  opts_.timeout = 5s;
  // Failures 0.1 s apart: the average reads 10/s from the eleventh failure on (at
  // 1.1 s), so the stretch starts there and the first failure at 6.1 s or later (the
  // 61st) gives up.
  EXPECT_EQ(RunFailing(100, {100ms}), 61);
  ASSERT_TRUE(gaveUp_);
  EXPECT_EQ(*gaveUp_,
            "giving up after 61 errors at 10.00/sec since 2020-09-13 12:26:41.1 +0000 UTC");
}

TEST_F(RobustRun, SimpleAverageGivesUpThirtySecondsAfterTheStretchBegan) {
  opts_.rateLimit = 1;
  opts_.timeout = 30s;
  // Every 0.5 s: 2 per second from the first failure (at 0.5 s); the first failure at
  // 30.5 s or later is the 61st.
  EXPECT_EQ(RunFailing(1000, {500ms}), 61);
  ASSERT_TRUE(gaveUp_);
  EXPECT_EQ(*gaveUp_,
            "giving up after 61 errors at 2.00/sec since 2020-09-13 12:26:40.5 +0000 UTC");
}

TEST_F(RobustRun, ARateThatDropsBackEndsTheStretch) {
  opts_.rateLimit = 5;
  opts_.timeout = 5s;
  // Eleven failures 0.1 s apart start the stretch at 1.1 s (10/s); three 0.5 s apart bring
  // the average down to 4.4/s at 2.6 s, within the limit; fast failures again start a new
  // stretch at 2.7 s, so the run gives up at the first failure at 7.7 s or later, not 6.1 s.
  std::vector<std::chrono::milliseconds> gaps(11, 100ms);
  gaps.insert(gaps.end(), 3, 500ms);
  gaps.push_back(100ms);
  EXPECT_EQ(RunFailing(1000, gaps), 11 + 3 + 51);
  ASSERT_TRUE(gaveUp_);
  EXPECT_NE(gaveUp_->find("since 2020-09-13 12:26:42.7 +0000 UTC"), std::string::npos) << *gaveUp_;
}

TEST_F(RobustRun, FailuresAtTheSameInstantChangeNothing) {
  opts_.rateLimit = 1;
  opts_.timeout = 30s;
  // One failure after 100 s (0.01/s), one at the same instant, then one every 0.5 s.
  // Counting the zero gap as a rate would start the stretch at 100 s; left out, the
  // average passes 1/s only at the 11th fast failure (105.5 s) and the run gives up at
  // the first failure at 135.5 s or later.
  std::vector<std::chrono::milliseconds> gaps = {100000ms, 0ms, 500ms};
  EXPECT_EQ(RunFailing(1000, gaps), 2 + 71);
  ASSERT_TRUE(gaveUp_);
  EXPECT_NE(gaveUp_->find("since 2020-09-13 12:28:25.5 +0000 UTC"), std::string::npos) << *gaveUp_;
}

TEST_F(RobustRun, ZeroFieldsTakeTheDefaultsOfOneEachAndASecond) {
  // Time-out 1 s: a variable average with decay 1, reading the last rate from the 11th
  // failure on (1.1 s); the first failure at 2.1 s or later is the 21st.
  EXPECT_EQ(RunFailing(100, {100ms}), 21);
  ASSERT_TRUE(gaveUp_);
  EXPECT_NE(gaveUp_->find("giving up after 21 errors at 10.00/sec"), std::string::npos);
}

TEST_F(RobustRun, PrintStackLogsEachFailureWithItsTextAndAStack) {
  opts_.printStack = true;
  EXPECT_EQ(RunFailing(3, {2000ms}), 3);
  ASSERT_EQ(logged_.size(), 3u);
  for (const auto& line : logged_) {
    EXPECT_TRUE(line.starts_with("[robustly] task failed\n")) << line;
    EXPECT_GT(line.size(), std::string("[robustly] task failed\n").size()) << "no stack";
  }
}

TEST_F(RobustRun, WithoutPrintStackNothingIsLogged) {
  EXPECT_EQ(RunFailing(3, {2000ms}), 3);
  EXPECT_TRUE(logged_.empty());
}

TEST_F(RobustRun, AnyThrownValueIsAFailure) {
  opts_.printStack = true;
  int calls = 0;
  EXPECT_EQ(proc::Run(
                [&] {
                  clock_.Advance(5s);
                  if (calls++ == 0) throw 42;
                },
                &opts_),
            1);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_TRUE(logged_[0].starts_with("[robustly] unknown exception\n"));
}

}  // namespace
}  // namespace plx::proc
