/*
 * Checks the rounding, seeded random offsets and 32-bit conversion of Ts on fixed inputs. The
 * random offset is derived from an MD5 hash, so equal inputs give equal results and the tests can
 * compare exact values.
 */
#include "core/ts.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace plx::core {
namespace {

TEST(Ts, FloorAndCeil) {
  struct Case {
    uint32_t t, d, floor, ceil;
  } cases[] = {
      {120, 60, 120, 120}, {121, 60, 120, 180}, {179, 60, 120, 180},
      {0, 60, 0, 0},       {59, 60, 0, 60},     {4294967295u, 60, 4294967280u, 44u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ts(c.t).Floor(c.d).sec, c.floor) << c.t;
    EXPECT_EQ(Ts(c.t).Ceil(c.d).sec, c.ceil) << c.t;  // wraps at 32 bits
  }
}

TEST(Ts, ZeroStepIsAProgrammingError) {
  EXPECT_THROW(Ts(5).Floor(0), ProgrammingError);
  EXPECT_THROW(Ts(5).Ceil(0), ProgrammingError);
  EXPECT_THROW(Ts(5).RandomlyWithinNext(0), ProgrammingError);
}

TEST(Ts, RandomlyWithinNextUsesMd5OfFirstSeed) {
  // MD5 of the 4 big-endian bytes 00 00 00 00 begins f1 d3 ff 84: r = 0xf1d3ff84.
  EXPECT_EQ(Ts(0).RandomlyWithinNext(60).sec, 0xf1d3ff84u % 60);
  // Seed 0 and no seed agree; only the first seed counts.
  for (uint32_t t : {0u, 1000u, 1700000000u}) {
    EXPECT_EQ(Ts(t).RandomlyWithinNext(60), Ts(t).RandomlyWithinNext(60, {0}));
    EXPECT_EQ(Ts(t).RandomlyWithinNext(60, {5}), Ts(t).RandomlyWithinNext(60, {5, 9}));
    // A seed is added to the time before hashing, so t with seed 5 gets the offset of t + 5;
    // Sub(5) moves the result back to start at t.
    EXPECT_EQ(Ts(t).RandomlyWithinNext(60, {5}), Ts(t + 5).RandomlyWithinNext(60).Sub(5));
  }
  for (uint32_t t = 1700000000; t < 1700000500; ++t) {
    // t * 7 exceeds 32 bits here and wraps, which is well defined for unsigned values.
    Ts r = Ts(t).RandomlyWithinNext(60, {t * 7});
    ASSERT_GE(r.sec, t);
    ASSERT_LT(r.sec, t + 60);
  }
}

TEST(Ts, RandomlyWithinStartsFromTheFloor) {
  Ts t(1700000042);
  // Both sides draw from the minute starting at 1700000040, not from 1700000042.
  EXPECT_EQ(t.RandomlyWithin(60, {3}), t.Floor(60).RandomlyWithinNext(60, {3}));
}

TEST(Ts, FromTimeTruncatesTo32Bits) {
  using namespace std::chrono;
  // 2^32 + 7.9 seconds loses its fraction and its upper bits, leaving 7.
  system_clock::time_point tp(seconds(int64_t{1} << 32) + seconds(7) + milliseconds(900));
  EXPECT_EQ(Ts::FromTime(tp).sec, 7u);
  EXPECT_EQ(Ts(1234).Time(), system_clock::time_point(seconds(1234)));
}

}  // namespace
}  // namespace plx::core
