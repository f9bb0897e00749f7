#include "core/uptime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace plx::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(UptimeCounter, CountsWholeSecondsFromOne) {
  auto now = std::make_shared<steady_clock::time_point>(steady_clock::time_point{} + seconds(1000));
  UptimeCounter up([now] { return *now; });
  const steady_clock::time_point start = *now;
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
    *now = start + c.since_start;
    EXPECT_EQ(up.Seconds(), c.want) << c.want;
  }
}

TEST(UptimeCounter, WrapsLikeA32BitCount) {
  auto now = std::make_shared<steady_clock::time_point>();
  UptimeCounter up([now] { return *now; });
  *now += seconds(4294967295ll);
  EXPECT_EQ(up.Seconds(), 0u);
  *now += seconds(1);
  EXPECT_EQ(up.Seconds(), 1u);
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
