/*
 * Feeds samples into two moving averages and compares the results with the weights written out by
 * hand. The decay for age n is 2 / (n + 1), and each new value is sample * decay + old * (1 -
 * decay). The cases fix how each average starts and what Set does to that start.
 */
#include "proc/ewma.h"

#include <gtest/gtest.h>

namespace plx::proc {
namespace {

TEST(SimpleEwma, FirstSampleIsTheValueThenDecaysByTwoOverThirtyOne) {
  SimpleEwma a;
  EXPECT_EQ(a.Value(), 0);
  a.Add(4);
  EXPECT_EQ(a.Value(), 4);
  a.Add(1);
  EXPECT_DOUBLE_EQ(a.Value(), 1 * 2.0 / 31 + 4 * (1 - 2.0 / 31));
}

// Zero doubles as the "no sample yet" state, so 7 after 0 gives 7 rather than 7 * 2 / 31.
TEST(SimpleEwma, AValueOfZeroTakesTheNextSampleAsItIs) {
  SimpleEwma a;
  a.Add(0);
  a.Add(7);
  EXPECT_EQ(a.Value(), 7);
  a.Set(0);
  a.Add(3);
  EXPECT_EQ(a.Value(), 3);
}

TEST(VariableEwma, ReadsZeroDuringWarmUpThenAveragesFromTheMean) {
  VariableEwma a(5);  // decay 1/3
  for (int i = 1; i <= 10; ++i) {
    a.Add(i);
    EXPECT_EQ(a.Value(), 0) << "after sample " << i;
  }
  a.Add(20);
  // The mean of 1 to 10; the eleventh sample is the first one weighted, giving about 10.33.
  double mean = 5.5;
  EXPECT_DOUBLE_EQ(a.Value(), mean * (2.0 / 3) + 20 * (1.0 / 3));
  double before = a.Value();
  a.Add(2);
  EXPECT_DOUBLE_EQ(a.Value(), before * (2.0 / 3) + 2 * (1.0 / 3));
}

TEST(VariableEwma, SetEndsTheWarmUp) {
  VariableEwma a(5);
  a.Add(3);
  a.Set(8);
  EXPECT_EQ(a.Value(), 8);
  a.Add(2);
  EXPECT_DOUBLE_EQ(a.Value(), 8 * (2.0 / 3) + 2 * (1.0 / 3));
}

TEST(NewMovingAverage, PicksTheKindByAge) {
  struct Case {
    double age;
    bool simple;
  };
  // Only exactly 30 selects the simple kind; 30.5 is not rounded to it.
  for (Case c : {Case{30, true}, Case{5, false}, Case{1, false}, Case{30.5, false}}) {
    auto a = NewMovingAverage(c.age);
    EXPECT_EQ(dynamic_cast<SimpleEwma*>(a.get()) != nullptr, c.simple) << c.age;
    EXPECT_EQ(dynamic_cast<VariableEwma*>(a.get()) != nullptr, !c.simple) << c.age;
  }
}

}  // namespace
}  // namespace plx::proc
