#include "ticker/schedule.h"

#include <gtest/gtest.h>

namespace plx::ticker {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// 2024-01-01T12:00:00Z as seconds since the Unix epoch.
constexpr std::chrono::seconds kNoon{1704110400};

std::chrono::system_clock::time_point At(nanoseconds sinceNoon) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(kNoon + sinceNoon));
}

struct AlignCase {
  const char* what;
  std::chrono::system_clock::time_point now;
  nanoseconds period;
  nanoseconds offset;
  nanoseconds want;
};

TEST(AlignmentDelay, WaitsUntilThePhase) {
  const AlignCase cases[] = {
      {"whole seconds, 300 ms past", At(300ms), 1s, 1s, 700ms},
      {"phase 0 lands on whole periods too", At(300ms), 1s, 0s, 700ms},
      {"already on the phase", At(2s), 1s, 0s, 0ns},
      {"phase still ahead in this period", At(100ms), 1s, 200ms, 100ms},
      {"phase passed in this period", At(300ms), 1s, 200ms, 900ms},
      {"exactly on a 200 ms phase", At(5s + 200ms), 1s, 200ms, 0ns},
      {"short period", At(1s + 250ms), 100ms, 0s, 50ms},
      {"offset beyond the period is taken as it stands", At(300ms), 1s, 1500ms, 1200ms},
      {"before the epoch", std::chrono::system_clock::time_point(-300ms), 1s, 0s, 300ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AlignmentDelay(c.now, c.period, c.offset), c.want) << c.what;
}

struct SlotCase {
  const char* what;
  nanoseconds now;  // since the previous slot
  nanoseconds want;
};

TEST(NextSlot, KeepsTheScheduleAndSkipsPassedSlots) {
  constexpr nanoseconds kPeriod = 100ms;
  const SlotCase cases[] = {
      {"on time", 50ms, 100ms},
      {"exactly at the next slot", 100ms, 100ms},
      {"late by a little", 120ms, 200ms},
      {"late onto a later slot", 300ms, 300ms},
      {"late past several slots", 301ms, 400ms},
  };
  const std::chrono::steady_clock::time_point prev{123456789ns};
  for (const auto& c : cases)
    EXPECT_EQ(NextSlot(prev, prev + c.now, kPeriod) - prev, c.want) << c.what;
}

}  // namespace
}  // namespace plx::ticker
