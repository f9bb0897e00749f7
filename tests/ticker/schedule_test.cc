/*
 * Checks AlignmentDelay, SlotAfter and PhaseOf against exact expected values. Times are built as
 * offsets from a fixed noon that falls on a whole second, so an offset's remainder by the period
 * is also its phase. Two tests walk tables of cases and print the case's description on a
 * mismatch. Each test also covers a time before the epoch.
 */
#include "ticker/schedule.h"

#include <gtest/gtest.h>

namespace plx::ticker {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// 2024-01-01T12:00:00Z as seconds since the Unix epoch.
constexpr std::chrono::seconds kNoon{1704110400};

// The explicit cast is needed where the system clock ticks more coarsely than a nanosecond, as
// that conversion is not implicit.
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
  nanoseconds delivered;  // since noon
  nanoseconds phase;
  nanoseconds want;  // since noon
};

// The expected slot is the start of the period holding the delivery, plus one period, plus the
// phase. Delivered at 1100 ms with phase 200 ms: 1000 + 1000 + 200 = 2200 ms, although 1200 ms is
// still ahead.
TEST(SlotAfter, TheSlotOfTheNextPeriodSkippingPassedOnes) {
  constexpr nanoseconds kPeriod = 1s;
  const SlotCase cases[] = {
      {"on the slot", 200ms, 200ms, 1200ms},
      {"a little late", 250ms, 200ms, 1200ms},
      {"late past the end of its period: it stands for the next", 1100ms, 200ms, 2200ms},
      {"late past several slots", 3500ms, 0ms, 4s},
      {"on a whole second", 3s, 0ms, 4s},
      {"before the phase of its period (a clock set back)", 100ms, 200ms, 1200ms},
      {"a nanosecond before the period ends", 1s - 1ns, 0ms, 1s},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SlotAfter(At(c.delivered), kPeriod, c.phase), At(c.want)) << c.what;
  EXPECT_EQ(SlotAfter(std::chrono::system_clock::time_point(-300ms), 1s, 200ms),
            std::chrono::system_clock::time_point(200ms))
      << "before the epoch";
}

TEST(PhaseOf, ThePositionWithinThePeriod) {
  EXPECT_EQ(PhaseOf(At(2s + 300ms), 1s), 300ms);
  EXPECT_EQ(PhaseOf(At(2s), 1s), 0ns);
  EXPECT_EQ(PhaseOf(At(250ms), 100ms), 50ms);
  // This time lies in the period starting at -1 s, so its position is 700 ms; a truncating
  // remainder would give -300 ms.
  EXPECT_EQ(PhaseOf(std::chrono::system_clock::time_point(-300ms), 1s), 700ms);
}

}  // namespace
}  // namespace plx::ticker
