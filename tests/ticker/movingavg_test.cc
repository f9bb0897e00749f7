/*
 * Checks the success percentage and the full-history result of a moving average over the newest 32
 * tick outcomes, with a fresh average for each case.
 */
#include "ticker/movingavg.h"

#include <gtest/gtest.h>

#include <string>

namespace plx::ticker {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Outcomes as text, oldest first: '1' = tick taken, '0' = tick lost.
int PercentAfter(const std::string& outcomes) {
  movingAverage avg;
  for (char c : outcomes) avg.addSample(c == '1');
  return avg.percentSuccess();
}

struct PercentCase {
  const char* what;
  std::string outcomes;
  int want;
};

TEST(MovingAverage, PercentSuccessAfterSamples) {
  // The divisor is 32 even before the history fills, and the fraction is dropped: one taken tick
  // gives 100 / 32 = 3.125, so 3, and 31 give 96.875, so 96.
  const PercentCase cases[] = {
      {"empty history", "", 0},
      {"one taken tick", "1", 3},
      {"31 taken of a history not yet full", Repeat("1", 31), 96},
      {"32 taken", Repeat("1", 32), 100},
      {"only the newest 32 count", Repeat("0", 10) + Repeat("1", 32), 100},
      {"one loss among the last 32", Repeat("1", 40) + "0", 96},
      {"alternating", Repeat("10", 16), 50},
      {"all lost after all taken", Repeat("1", 32) + Repeat("0", 32), 0},
      {"25 taken in the window", Repeat("0", 7) + Repeat("1", 25), 78},
      {"24 taken in the window", Repeat("1", 24) + Repeat("0", 8), 75},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentAfter(c.outcomes), c.want) << c.what;
}

TEST(MovingAverage, HistoryIsFullFromThe32ndSample) {
  movingAverage avg;
  for (int i = 1; i <= 40; ++i) {
    // Every third sample is lost, so the result must follow the number of samples, not their
    // outcomes.
    const bool full = avg.addSample(i % 3 != 0);
    EXPECT_EQ(full, i >= 32) << "sample " << i;
  }
}

}  // namespace
}  // namespace plx::ticker
