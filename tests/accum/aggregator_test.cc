/*
 * Checks, with small worked numbers, how the aggregator gathers samples per host and name and
 * hands them out as one matrix per finished 60-second interval. Most tests use a fixture that sets
 * a manual clock, adds a batch and then calls Snapshot with a time of its own, so arrival time,
 * sample time and snapshot time vary independently. They compare the stored points, the returned
 * matrices, the per-key tables and the log lines. Tests that loop over cases with the same key
 * names build a new aggregator each round, because flush times and running totals carry over. The
 * last test compares two aggregators fed the same samples in different batch sizes.
 */
#include "accum/aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "accum_fixtures.h"

namespace plx::accum {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Key;
using testing::Obs;
using testing::Pt;
using testing::RecordingLogger;
using testing::SecondClock;

// Samples that arrive with host 0 are stored under this id, so lookups for them must use it too.
constexpr uint64_t kOwnHost = 42;

// The order of the members matters: agg_ is built from clock_ and keeps using the logger, so both
// are declared before it and outlive it.
class AggregatorTest : public ::testing::Test {
 protected:
  AggregatorTest() : agg_(clock_.Clock()) { agg_.SetLogger(&log_); }

  // Sets the clock before adding, because the aggregator takes the arrival time from it: LastSeen,
  // the future limit and the wait of delayed metrics depend on `now`, not on the sample's own
  // timestamp.
  void Add(std::vector<metric::Observation> batch, uint32_t now) {
    clock_.Set(now);
    agg_.Add(batch, kOwnHost);
  }

  // A missing key fails the test without ending it. The static empty list gives that case
  // something to return by reference.
  const metric::Points& PointsOf(const metric::ObservationKey& key) {
    const metric::ObservationVector* v = agg_.Metric(key);
    if (!v) ADD_FAILURE() << "no vector for " << key.Name;
    static const metric::Points kNone;
    return v ? v->GetPoints() : kNone;
  }

  // A key that is absent from the matrix gives an empty list, so an IsEmpty check on the result
  // also covers a key that was not cut at all.
  static metric::Points InMatrix(const metric::ObservationMatrix& m,
                                 const metric::ObservationKey& key) {
    auto it = m.Values().find(key);
    return it == m.Values().end() ? metric::Points{} : it->second;
  }

  SecondClock clock_;
  RecordingLogger log_;
  Aggregator agg_;
};

// Until the first flush, only a snapshot time on a whole minute counts. The call at 3601 leaves
// LastFlush at 0 and the point in place, which is why the earlier time 3600 can still cut it
// afterwards.
TEST_F(AggregatorTest, FreshAccumulatorFlushesOnlyAtAWholeInterval) {
  Add({Obs(1, "g", 5, 'g', 3599)}, 3600);

  EXPECT_THAT(agg_.Snapshot(core::Ts(3601)), IsEmpty());
  EXPECT_EQ(log_.lines.back(), "flushed 0 observation intervals");
  EXPECT_EQ(agg_.LastFlush(), core::Ts(0));
  EXPECT_THAT(PointsOf(Key(1, "g")), ElementsAre(Pt(5, 3599)));

  auto out = agg_.Snapshot(core::Ts(3600));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(InMatrix(out[0], Key(1, "g")), ElementsAre(Pt(5, 3599)));
  EXPECT_EQ(out[0].Types().at(Key(1, "g")), 'g');
  EXPECT_EQ(agg_.LastFlush(), core::Ts(3600));
  EXPECT_EQ(log_.CountStartingWith("flushing observations at timestamp 3600 with LastFlush 0"), 1u);
  EXPECT_EQ(log_.lines.back(), "flushed 1 observation intervals");
}

// After the first flush, a snapshot cuts only when its time lies in a later interval than
// LastFlush. 3659 and 3600 share the interval that starts at 3600, so nothing moves; 3660 opens
// the next one.
TEST_F(AggregatorTest, FlushesOncePerInterval) {
  Add({Obs(1, "g", 5, 'g', 3599)}, 3600);
  ASSERT_EQ(agg_.Snapshot(core::Ts(3600)).size(), 1u);
  Add({Obs(1, "g", 6, 'g', 3605)}, 3606);

  EXPECT_THAT(agg_.Snapshot(core::Ts(3659)), IsEmpty());  // same interval as LastFlush
  EXPECT_EQ(agg_.LastFlush(), core::Ts(3600));
  EXPECT_EQ(log_.lines.back(), "flushed 0 observation intervals");

  auto out = agg_.Snapshot(core::Ts(3660));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(InMatrix(out[0], Key(1, "g")), ElementsAre(Pt(6, 3605)));
  EXPECT_EQ(agg_.LastFlushed(Key(1, "g")), core::Ts(3660));
}

// An interval includes its first second and excludes its end: 3599 belongs to 3540..3599 and is
// cut, while 3600 already belongs to 3600..3659 and stays stored.
TEST_F(AggregatorTest, GaugePointOfTheSnapshotSecondStays) {
  Add({Obs(1, "g", 5, 'g', 3599), Obs(1, "g", 7, 'g', 3600)}, 3600);
  auto out = agg_.Snapshot(core::Ts(3600));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(InMatrix(out[0], Key(1, "g")), ElementsAre(Pt(5, 3599)));
  EXPECT_THAT(PointsOf(Key(1, "g")), ElementsAre(Pt(7, 3600)));
  EXPECT_EQ(agg_.LastFlushed(Key(1, "g")), core::Ts(3600));
}

// Zero, negative and NaN samples leave no point, and the second sample of second 13 does not
// replace the first. 5e-324 is the smallest positive double, so the test for a positive value has
// no tolerance.
TEST_F(AggregatorTest, GaugeKeepsFirstPositiveSampleOfEachSecond) {
  // Any type letter the accumulator does not know is handled as a gauge.
  for (uint8_t type : {uint8_t{'g'}, uint8_t{'x'}}) {
    // The type letter is part of the name, so the two rounds use different keys in the shared
    // aggregator.
    const auto key = Key(1, std::string("g") + char(type));
    Add({Obs(1, key.Name, 0, type, 10), Obs(1, key.Name, -1, type, 11),
         Obs(1, key.Name, std::nan(""), type, 12), Obs(1, key.Name, 3, type, 13),
         Obs(1, key.Name, 4, type, 13), Obs(1, key.Name, 5e-324, type, 14)},
        20);
    EXPECT_THAT(PointsOf(key), ElementsAre(Pt(3, 13), Pt(5e-324, 14))) << type;
    EXPECT_EQ(agg_.CounterOf(key), nullptr);
    EXPECT_EQ(agg_.DeriverOf(key), nullptr);
  }
}

TEST_F(AggregatorTest, CountersAndTimersSumPerSecondAndFlushAsRates) {
  for (uint8_t type : {uint8_t{'c'}, uint8_t{'t'}}) {
    Aggregator agg(clock_.Clock());
    clock_.Set(110);
    agg.Add(std::vector{Obs(1, "c", 2, type, 100), Obs(1, "c", 3, type, 100),
                        Obs(1, "c", 4, type, 101)},
            kOwnHost);
    const metric::Points& points = agg.Metric(Key(1, "c"))->GetPoints();
    EXPECT_THAT(points, ElementsAre(Pt(5, 100), Pt(4, 101)));
    ASSERT_NE(agg.CounterOf(Key(1, "c")), nullptr);
    EXPECT_EQ(agg.CounterOf(Key(1, "c"))->Value(), 0);  // the total moves at flush time
    // The counter starts one second before its first sample, which gives the first point a base to
    // be a rate against: (5 - 0) / (100 - 99) = 5.
    EXPECT_EQ(agg.CounterOf(Key(1, "c"))->CurrentTs(), core::Ts(99));

    auto out = agg.Snapshot(core::Ts(120));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_THAT(InMatrix(out[0], Key(1, "c")), ElementsAre(Pt(5, 100), Pt(4, 101)));
    EXPECT_EQ(out[0].Types().at(Key(1, "c")), type);
    // Flushing adds the cut seconds to the running total: 5 + 4 = 9.
    EXPECT_EQ(agg.CounterOf(Key(1, "c"))->Value(), 9);
  }
}

// Ten seconds lie between the two "gap" samples, yet the second comes out as 3 and not as 3 / 10:
// a silent stretch does not dilute the next second's rate. For "neg" the total goes 0, -3, 1.
TEST_F(AggregatorTest, CounterRateIsPerSecondAcrossGapsAndNeverNegative) {
  Add({Obs(1, "gap", 5, 'c', 100), Obs(1, "gap", 3, 'c', 110), Obs(1, "neg", -3, 'c', 100),
       Obs(1, "neg", 4, 'c', 101)},
      115);
  auto out = agg_.Snapshot(core::Ts(120));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(InMatrix(out[0], Key(1, "gap")), ElementsAre(Pt(5, 100), Pt(3, 110)));
  // The negative second yields no point but lowers the running total.
  EXPECT_THAT(InMatrix(out[0], Key(1, "neg")), ElementsAre(Pt(4, 101)));
  EXPECT_EQ(agg_.CounterOf(Key(1, "neg"))->Value(), 1);
}

// A derivative point is the rise since the last base divided by the seconds between them. The
// first sample only sets the base, so no point exists yet, though the key's vector does.
TEST_F(AggregatorTest, DerivativeTurnsCumulativeValuesIntoRates) {
  const auto key = Key(1, "d");
  Add({Obs(1, "d", 100, 'd', 10)}, 20);
  EXPECT_THAT(PointsOf(key), IsEmpty());
  ASSERT_NE(agg_.DeriverOf(key), nullptr);
  EXPECT_EQ(*agg_.DeriverOf(key), (metric::Deriver{100, core::Ts(10)}));

  Add({Obs(1, "d", 160, 'd', 13)}, 20);
  // (160 - 100) / (13 - 10) = 20.
  EXPECT_THAT(PointsOf(key), ElementsAre(Pt(20, 13)));

  Add({Obs(1, "d", 150, 'd', 14)}, 20);  // falling: no point, new base
  EXPECT_THAT(PointsOf(key), ElementsAre(Pt(20, 13)));
  EXPECT_EQ(*agg_.DeriverOf(key), (metric::Deriver{150, core::Ts(14)}));

  Add({Obs(1, "d", 210, 'd', 15), Obs(1, "d", 999, 'd', 15)}, 20);  // second one ignored
  // The rate is taken from the lowered base: (210 - 150) / (15 - 14) = 60. The sample of 999
  // shares second 15 with the new base, so it changes neither the points nor the base.
  EXPECT_THAT(PointsOf(key), ElementsAre(Pt(20, 13), Pt(60, 15)));
  EXPECT_EQ(*agg_.DeriverOf(key), (metric::Deriver{210, core::Ts(15)}));
}

// The first type seen for a key decides. Key "k" gets two derivative samples because one alone
// would only set a base and yield no point in any case; two would show a rate if they were taken.
TEST_F(AggregatorTest, DerivativeSampleForAKeyOfAnotherTypeIsIgnored) {
  Add({Obs(1, "k", 5, 'g', 10), Obs(1, "c", 5, 'c', 10)}, 15);
  Add({Obs(1, "k", 100, 'd', 11), Obs(1, "k", 200, 'd', 12), Obs(1, "c", 100, 'd', 11)}, 16);
  EXPECT_THAT(PointsOf(Key(1, "k")), ElementsAre(Pt(5, 10)));
  EXPECT_THAT(PointsOf(Key(1, "c")), ElementsAre(Pt(5, 10)));
  EXPECT_EQ(agg_.DeriverOf(Key(1, "k")), nullptr);
  EXPECT_EQ(agg_.DeriverOf(Key(1, "c")), nullptr);
  // An ignored sample still counts as a sign of life for its key.
  EXPECT_EQ(agg_.LastSeen(Key(1, "k")), core::Ts(16));
}

// Host 0 is replaced by the default host before the key is stored, so nothing can be found under
// 0. The same name on host 5 remains a key of its own.
TEST_F(AggregatorTest, HostZeroBelongsToTheDefaultHost) {
  Add({Obs(0, "h", 1, 'g', 3599), Obs(5, "h", 2, 'g', 3599)}, 3600);
  EXPECT_EQ(agg_.KeyCount(), 2u);
  EXPECT_EQ(agg_.Metric(Key(0, "h")), nullptr);
  ASSERT_NE(agg_.Metric(Key(kOwnHost, "h")), nullptr);
  EXPECT_EQ(agg_.Metric(Key(kOwnHost, "h"))->Host, kOwnHost);

  auto out = agg_.Snapshot(core::Ts(3600));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(InMatrix(out[0], Key(kOwnHost, "h")), ElementsAre(Pt(1, 3599)));
  EXPECT_THAT(InMatrix(out[0], Key(5, "h")), ElementsAre(Pt(2, 3599)));
  EXPECT_EQ(out[0].Size(), 2u);
}

// One snapshot makes a pass per finished interval, oldest first, and each pass yields its own
// matrix. The four points fall into the intervals starting at 3600, 3660 and 3720.
TEST_F(AggregatorTest, ThreeFinishedIntervalsTakeThreePasses) {
  Add({Obs(7, "m", 1, 'g', 3600), Obs(7, "m", 2, 'g', 3660), Obs(7, "m", 3, 'g', 3720),
       Obs(7, "m", 4, 'g', 3721)},
      3770);
  auto out = agg_.Snapshot(core::Ts(3780));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_THAT(InMatrix(out[0], Key(7, "m")), ElementsAre(Pt(1, 3600)));
  EXPECT_THAT(InMatrix(out[1], Key(7, "m")), ElementsAre(Pt(2, 3660)));
  EXPECT_THAT(InMatrix(out[2], Key(7, "m")), ElementsAre(Pt(3, 3720), Pt(4, 3721)));
  EXPECT_THAT(PointsOf(Key(7, "m")), IsEmpty());
  EXPECT_EQ(agg_.LastFlushed(Key(7, "m")), core::Ts(3780));
  EXPECT_EQ(log_.CountStartingWith("more metrics remain"), 2u);
  // `len` is the number of points left after the cut: one of four is taken in the first pass,
  // leaving 3, and one more in the second, leaving 2. `startTs` is the interval of the next point
  // that waits.
  EXPECT_EQ(log_.CountStartingWith("more metrics remain for host=7, m: ix=1,len=3 "
                                   "(currentInterval=3600, startTs=3660)"),
            1u);
  EXPECT_EQ(log_.CountStartingWith("more metrics remain for host=7, m: ix=1,len=2 "
                                   "(currentInterval=3660, startTs=3720)"),
            1u);
  EXPECT_EQ(log_.lines.back(), "flushed 3 observation intervals");
}

// Another pass starts only while more than one point is left. After the second pass a single point
// remains, so the snapshot ends although the interval from 3720 is finished; the point is not lost
// and comes out at the next snapshot.
TEST_F(AggregatorTest, SinglePointInTheLastIntervalWaitsForTheNextSnapshot) {
  Add({Obs(7, "m", 1, 'g', 3600), Obs(7, "m", 2, 'g', 3660), Obs(7, "m", 3, 'g', 3720)}, 3770);
  auto out = agg_.Snapshot(core::Ts(3780));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_THAT(PointsOf(Key(7, "m")), ElementsAre(Pt(3, 3720)));
  EXPECT_EQ(log_.CountStartingWith("more metrics remain"), 1u);

  out = agg_.Snapshot(core::Ts(3840));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(InMatrix(out[0], Key(7, "m")), ElementsAre(Pt(3, 3720)));
}

// Guards against thousands of keys reallocating their point stores in one second, which would
// happen if keys with the same start and pace grew at the same count of points.
TEST_F(AggregatorTest, KeysBornTogetherDoNotAllGrowInTheSameSecond) {
  // As the agent runs it: many keys with a point a second, all from the same second, and
  // one every two seconds; a cut five seconds after each minute.
  constexpr int kKeys = 4000;
  std::vector<metric::ObservationKey> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(Key(1, "busy." + std::to_string(i)));
  const auto everyOther = Key(1, "every-other");
  std::vector<size_t> capacity(kKeys, 0);
  size_t mostInOneSecond = 0;
  for (uint32_t t = 3600; t < 3600 + 3 * 60; ++t) {
    std::vector<metric::Observation> batch;
    for (const auto& k : keys) batch.push_back(Obs(1, k.Name, 1, 'g', t));
    if (t % 2 == 0) batch.push_back(Obs(1, everyOther.Name, 1, 'g', t));
    Add(batch, t);
    size_t grew = 0;
    for (int i = 0; i < kKeys; ++i) {
      const size_t c = agg_.PointCapacity(keys[i]);
      // Only growth to 64 points or more is counted; the small early steps are left out of the
      // limit below.
      if (c != capacity[i] && c >= 64) grew++;
      capacity[i] = c;
    }
    mostInOneSecond = std::max(mostInOneSecond, grew);
    // The cut comes after the capacities are read, so a store is measured at its fullest: at 3665
    // it holds seconds 3600 to 3665.
    if (t % 60 == 5) agg_.Snapshot(core::Ts(t - 5));
  }
  // Growth from 32 points spreads over 8 seconds and from 64 over 16.
  EXPECT_LE(mostInOneSecond, kKeys / 4);
  // Without this, the limit above would also hold if no growth had been observed.
  EXPECT_GT(mostInOneSecond, 0u);
  // Each store ends where it would have anyway: 66 points before a cut need 128.
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(capacity[i], 128u) << keys[i].Name;
  // This key holds the even seconds 3600 to 3664 before a cut, 33 points, which is just over 32
  // and so needs 64.
  EXPECT_EQ(agg_.PointCapacity(everyOther), 64u);
}

// Both keys have points left after the first and the second pass. One line per pass makes 2; one
// per key and pass would make 4.
TEST_F(AggregatorTest, MoreIsLoggedOncePerPassAcrossKeys) {
  std::vector<metric::Observation> batch;
  for (const char* name : {"a", "b"}) {
    for (uint32_t ts : {3600u, 3660u, 3720u, 3721u}) batch.push_back(Obs(1, name, 1, 'g', ts));
  }
  Add(batch, 3770);
  auto out = agg_.Snapshot(core::Ts(3780));
  ASSERT_EQ(out.size(), 3u);
  for (const auto& m : out) EXPECT_EQ(m.Size(), 2u);
  EXPECT_EQ(log_.CountStartingWith("more metrics remain"), 2u);
}

TEST_F(AggregatorTest, OpenAndFutureIntervalsAreNotCut) {
  // Samples of the interval under way and samples stamped ahead of the clock wait until
  // their interval has ended, also when the snapshot time is not a whole minute.
  ASSERT_THAT(agg_.Snapshot(core::Ts(3600)), IsEmpty());
  // The sample at 3790 is 128 seconds ahead of the clock. It is accepted now and must not come out
  // before its own interval, 3780..3839, has ended.
  Add({Obs(1, "f", 1, 'g', 3660), Obs(1, "f", 2, 'g', 3661), Obs(1, "f", 3, 'g', 3790)}, 3662);
  EXPECT_THAT(agg_.Snapshot(core::Ts(3661)), IsEmpty());  // a late tick: 3660 is still open
  EXPECT_EQ(agg_.LastFlush(), core::Ts(3661));

  Add({Obs(1, "f", 4, 'g', 3700)}, 3701);  // not stale: nothing of 3660..3719 was cut
  auto out = agg_.Snapshot(core::Ts(3720));
  ASSERT_EQ(out.size(), 1u);
  // The sample for 3700 was added after the one for 3790 but still takes its place in time order,
  // so the cut finds it.
  EXPECT_THAT(InMatrix(out[0], Key(1, "f")), ElementsAre(Pt(1, 3660), Pt(2, 3661), Pt(4, 3700)));
  EXPECT_THAT(PointsOf(Key(1, "f")), ElementsAre(Pt(3, 3790)));

  Add({}, 3800);
  EXPECT_THAT(agg_.Snapshot(core::Ts(3780)), IsEmpty());
  out = agg_.Snapshot(core::Ts(3840));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(InMatrix(out[0], Key(1, "f")), ElementsAre(Pt(3, 3790)));
}

// No metric is delayed until prefixes are set. A prefix matches at the start of the name only, and
// its dot counts, so "awsx.y" does not match "aws.".
TEST_F(AggregatorTest, DelayedPrefixes) {
  EXPECT_FALSE(agg_.IsDelayedMetric("aws.ec2.cpu"));
  agg_.SetDelayed({"aws.", "gcp."});
  EXPECT_TRUE(agg_.IsDelayedMetric("aws.ec2.cpu"));
  EXPECT_TRUE(agg_.IsDelayedMetric("gcp.x"));
  EXPECT_FALSE(agg_.IsDelayedMetric("awsx.y"));
  EXPECT_FALSE(agg_.IsDelayedMetric("my.aws.x"));
}

// Both keys get a sample of the same second, so the only difference at 3660 is the prefix. The
// plain one is cut and the delayed one is held, since more of its interval may still arrive.
TEST_F(AggregatorTest, DelayedMetricWaitsUntilItsIntervalIsReached) {
  agg_.SetDelayed({"aws.", "gcp."});
  Add({Obs(1, "aws.x", 1, 'g', 3630), Obs(1, "plain", 1, 'g', 3630)}, 3640);
  auto out = agg_.Snapshot(core::Ts(3660));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Size(), 1u);
  EXPECT_THAT(InMatrix(out[0], Key(1, "plain")), ElementsAre(Pt(1, 3630)));
  EXPECT_TRUE(agg_.SeenDelayed());
  EXPECT_THAT(PointsOf(Key(1, "aws.x")), ElementsAre(Pt(1, 3630)));

  Add({Obs(1, "aws.x", 2, 'g', 3659)}, 3700);  // the interval's last second arrives
  out = agg_.Snapshot(core::Ts(3720));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(InMatrix(out[0], Key(1, "aws.x")), ElementsAre(Pt(1, 3630), Pt(2, 3659)));
  // The flag describes the latest snapshot, including one that cuts the delayed key. It falls back
  // to false only when a snapshot finds no delayed points, as at 3780 below.
  EXPECT_TRUE(agg_.SeenDelayed());

  Add({Obs(1, "plain", 1, 'g', 3725)}, 3730);
  ASSERT_EQ(agg_.Snapshot(core::Ts(3780)).size(), 1u);
  EXPECT_FALSE(agg_.SeenDelayed());  // the delayed key has no points left to examine
}

// If the end of the interval is never reached, the wait is limited by arrival time: 3640 + 660 =
// 4300. The snapshot at 4260 is too early, and 4320 is the first whole minute past the limit.
TEST_F(AggregatorTest, QuietDelayedMetricIsFlushedAfter660Seconds) {
  agg_.SetDelayed({"aws."});
  Add({Obs(1, "aws.q", 1, 'g', 3630)}, 3640);
  for (uint32_t at = 3660; at <= 4260; at += 60) {
    EXPECT_THAT(agg_.Snapshot(core::Ts(at)), IsEmpty()) << at;
  }
  auto out = agg_.Snapshot(core::Ts(4320));  // 4320 >= 3640 + 660
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(InMatrix(out[0], Key(1, "aws.q")), ElementsAre(Pt(1, 3630)));
}

TEST_F(AggregatorTest, QuietKeysArePurgedFromEveryTable) {
  struct Case {
    std::string name;
    // Counted from the arrival at 1020, the plain key is still there after 120 seconds and gone
    // after 180. The delayed key is still there after 960 and gone after 1020.
    uint32_t keptAt, purgedAt;
  } cases[] = {{"c1", 1140, 1200}, {"aws.c1", 1980, 2040}};
  for (const Case& c : cases) {
    Aggregator agg(clock_.Clock());
    agg.SetDelayed({"aws."});
    clock_.Set(1020);
    agg.Add(std::vector{Obs(1, c.name, 2, 'c', 1019)}, kOwnHost);
    for (uint32_t at = 1080; at <= c.keptAt; at += 60) agg.Snapshot(core::Ts(at));
    const auto key = Key(1, c.name);
    ASSERT_NE(agg.Metric(key), nullptr) << c.name;
    EXPECT_NE(agg.CounterOf(key), nullptr);
    EXPECT_EQ(agg.LastSeen(key), core::Ts(1020));
    // This is the end of the interval that was cut, 960..1019, not the time of the snapshot that
    // cut it, which was 1080 at the earliest.
    EXPECT_EQ(agg.LastFlushed(key), core::Ts(1020));

    agg.Snapshot(core::Ts(c.purgedAt));
    EXPECT_EQ(agg.Metric(key), nullptr) << c.name;
    EXPECT_EQ(agg.CounterOf(key), nullptr);
    EXPECT_EQ(agg.DeriverOf(key), nullptr);
    EXPECT_EQ(agg.LastSeen(key), std::nullopt);
    EXPECT_EQ(agg.LastFlushed(key), std::nullopt);
    EXPECT_EQ(agg.KeyCount(), 0u);
  }
}

// A sample older than its key's last flush belongs to a minute already handed out; taking it would
// deliver that minute twice. Three samples on two keys are dropped here, but only the first is
// logged.
TEST_F(AggregatorTest, StaleSamplesAreDroppedWithOneWarning) {
  Add({Obs(1, "s", 1, 'g', 3630), Obs(1, "t", 1, 'c', 3630)}, 3640);
  ASSERT_EQ(agg_.Snapshot(core::Ts(3660)).size(), 1u);
  ASSERT_EQ(agg_.LastFlushed(Key(1, "s")), core::Ts(3660));

  Add({Obs(1, "s", 2, 'g', 3650)}, 3665);
  Add({Obs(1, "s", 3, 'g', 3655), Obs(1, "t", 3, 'c', 3601)}, 3666);
  EXPECT_THAT(PointsOf(Key(1, "s")), IsEmpty());
  EXPECT_THAT(PointsOf(Key(1, "t")), IsEmpty());
  // Dropped samples still update the time the key was last seen.
  EXPECT_EQ(agg_.LastSeen(Key(1, "s")), core::Ts(3666));
  EXPECT_EQ(log_.CountStartingWith("metric s is stale (ts=3650, lastFlush=3660), skipping "
                                   "aggregation"),
            1u);
  EXPECT_EQ(log_.CountStartingWith("metric "), 1u);

  // The limit itself is accepted: 3660 equals the last flush and is the first second of the uncut
  // interval.
  Add({Obs(1, "s", 4, 'g', 3660)}, 3667);  // the next interval is open
  EXPECT_THAT(PointsOf(Key(1, "s")), ElementsAre(Pt(4, 3660)));
}

// Points stamped ahead wait long after the last arrival, up to an hour here, far longer than a
// quiet plain key is normally kept. A key must therefore not be purged while it still holds
// points.
TEST_F(AggregatorTest, SamplesFromAClockThatRunsAheadAreAllDelivered) {
  // The accumulation loop's rhythm: a sample every `every` seconds stamped `skew` seconds
  // ahead, a snapshot 5 s after each minute, until everything had time to come out.
  struct Case {
    uint32_t skew, every, count;
  } cases[] = {{600, 300, 12}, {3600, 1, 600}, {3600, 60, 10}};
  for (const Case& c : cases) {
    Aggregator agg(clock_.Clock());
    std::map<std::string, size_t> delivered;
    const uint32_t start = 360000;
    // The extra 300 seconds after the last stamped time let the final interval be cut and the
    // emptied keys be purged. For the first case the end is 360000 + 3600 + 600 + 300 = 364500.
    const uint32_t end = start + c.every * c.count + c.skew + 300;
    for (uint32_t t = start, sent = 0; t < end; ++t) {
      clock_.Set(t);
      if (sent < c.count && (t - start) % c.every == 0) {
        const uint32_t ts = t + c.skew;
        // The gauge value starts at 1 because a gauge sample of 0 would be dropped and spoil the
        // count.
        agg.Add(std::vector{Obs(1, "g", 1 + sent, 'g', ts), Obs(1, "c", 2, 'c', ts)}, kOwnHost);
        ++sent;
      }
      // `start` is a whole minute, so t - 5 is one too, as the first flush of a new aggregator
      // requires.
      if (t % 60 != 5) continue;
      for (const auto& m : agg.Snapshot(core::Ts(t - 5))) {
        for (const auto& [key, points] : m.Values()) delivered[key.Name] += points.size();
      }
    }
    EXPECT_EQ(delivered["g"], c.count) << c.skew << "/" << c.every;
    EXPECT_EQ(delivered["c"], c.count) << c.skew << "/" << c.every;
    EXPECT_EQ(agg.KeyCount(), 0u) << "purged once delivered";
  }
}

TEST_F(AggregatorTest, SamplesBeyondTheFutureHorizonAreDroppedWithOneWarning) {
  // The horizon is 3600 seconds and inclusive: with the clock at 3600, a sample at 7200 is kept
  // and one at 7201 is dropped.
  Add({Obs(1, "f", 1, 'g', 3600 + 3600), Obs(1, "f", 2, 'g', 3600 + 3601),
       Obs(1, "h", 3, 'c', 4000000000u)},
      3600);
  EXPECT_THAT(PointsOf(Key(1, "f")), ElementsAre(Pt(1, 7200)));
  // A key whose only sample was dropped gets no vector and no counter, just a last-seen time.
  EXPECT_EQ(agg_.Metric(Key(1, "h")), nullptr);
  EXPECT_EQ(agg_.CounterOf(Key(1, "h")), nullptr);
  EXPECT_EQ(agg_.LastSeen(Key(1, "h")), core::Ts(3600));  // seen, like a stale sample
  EXPECT_EQ(log_.CountStartingWith("metric f is too far in the future (ts=7201, now=3600), "
                                   "skipping aggregation"),
            1u);
  EXPECT_EQ(log_.CountStartingWith("metric "), 1u);
}

// After an overflow the key must go on producing finite points, so no infinite value may remain as
// the base of later rates.
TEST_F(AggregatorTest, OverflowingSumsDoNotSilenceTheKey) {
  // "c": one second's sum is infinite. "t": the running total outgrows a double.
  // "d": a jump whose rate is infinite.
  Add({Obs(1, "c", 1e308, 'c', 100), Obs(1, "c", 1e308, 'c', 100), Obs(1, "c", 5, 'c', 101),
       Obs(1, "t", 1e308, 'c', 100), Obs(1, "t", 1e308, 'c', 101), Obs(1, "d", -1e308, 'd', 100),
       Obs(1, "d", 1e308, 'd', 101), Obs(1, "d", 0, 'd', 102), Obs(1, "d", 10, 'd', 103)},
      110);
  auto out = agg_.Snapshot(core::Ts(120));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(InMatrix(out[0], Key(1, "c")), ElementsAre(Pt(5, 101)));
  // Each second's sum is finite here; only the total, 2e308, exceeds the largest double (about
  // 1.8e308). Both points must come out all the same.
  EXPECT_THAT(InMatrix(out[0], Key(1, "t")), ElementsAre(Pt(1e308, 100), Pt(1e308, 101)));
  // The rise from -1e308 to 1e308 is infinite and gives no point, the fall to 0 only sets a new
  // base, and then (10 - 0) / 1 = 10.
  EXPECT_THAT(InMatrix(out[0], Key(1, "d")), ElementsAre(Pt(10, 103)));

  Add({Obs(1, "c", 7, 'c', 130), Obs(1, "t", 1e308, 'c', 130), Obs(1, "d", 70, 'd', 133)}, 140);
  out = agg_.Snapshot(core::Ts(180));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_THAT(InMatrix(out[0], Key(1, "c")), ElementsAre(Pt(7, 130)));
  EXPECT_THAT(InMatrix(out[0], Key(1, "t")), ElementsAre(Pt(1e308, 130)));
  // The base survives the snapshot: (70 - 10) / (133 - 103) = 2.
  EXPECT_THAT(InMatrix(out[0], Key(1, "d")), ElementsAre(Pt(2, 133)));
}

// Add looks keys up ahead of their turn, so a key first named inside a batch and named
// again a few samples later (before or after the lookup ahead) must end exactly as if
// each sample came in a batch of its own.
TEST(AggregatorBatchTest, OneBatchEqualsOneSampleAtATime) {
  struct Case {
    size_t samples;
    size_t keys;
  };
  // The pairs range from one key named eight times running, {8, 1}, to 17 keys named once each,
  // {17, 17}.
  const Case cases[] = {{1, 1},   {7, 3},  {8, 1},    {9, 9},  {16, 3},
                        {17, 17}, {33, 5}, {100, 20}, {100, 7}};
  const uint8_t types[] = {'c', 'g', 'd', 't'};
  for (const Case& c : cases) {
    std::vector<metric::Observation> batch;
    for (size_t i = 0; i < c.samples; ++i) {
      // Every key first in order, then in a scattered order.
      const size_t k = i < c.keys ? i : (i * 7 + i / 3) % c.keys;
      // Host 0 (the default host) for some keys; seconds move on every few samples.
      batch.push_back(Obs(k % 4 == 0 ? 0 : 1 + k % 3, "key." + std::to_string(k),
                          1.0 + static_cast<double>(i), types[k % 4],
                          100 + static_cast<uint32_t>(i / 5)));
    }
    SecondClock clockA, clockB;
    clockA.Set(130);
    clockB.Set(130);
    Aggregator whole(clockA.Clock()), single(clockB.Clock());
    whole.Add(batch, kOwnHost);
    for (const metric::Observation& o : batch) single.Add(std::span(&o, 1), kOwnHost);

    ASSERT_EQ(whole.KeyCount(), single.KeyCount()) << c.samples << "/" << c.keys;
    // Also checks the count against the expected number, since two aggregators that both lost keys
    // would still agree with each other.
    ASSERT_EQ(whole.KeyCount(), std::min(c.samples, c.keys)) << c.samples << "/" << c.keys;
    for (size_t k = 0; k < c.keys; ++k) {
      // Keys sent with host 0 must be looked up under the default host.
      const metric::ObservationKey key =
          Key(k % 4 == 0 ? kOwnHost : 1 + k % 3, "key." + std::to_string(k));
      SCOPED_TRACE(std::to_string(c.samples) + "/" + std::to_string(c.keys) + " " + key.Name);
      const metric::ObservationVector* a = whole.Metric(key);
      const metric::ObservationVector* b = single.Metric(key);
      ASSERT_EQ(a != nullptr, b != nullptr);
      if (a) {
        EXPECT_EQ(*a, *b);
      }
      ASSERT_EQ(whole.CounterOf(key) != nullptr, single.CounterOf(key) != nullptr);
      if (whole.CounterOf(key)) {
        EXPECT_EQ(*whole.CounterOf(key), *single.CounterOf(key));
      }
      ASSERT_EQ(whole.DeriverOf(key) != nullptr, single.DeriverOf(key) != nullptr);
      if (whole.DeriverOf(key)) {
        EXPECT_EQ(*whole.DeriverOf(key), *single.DeriverOf(key));
      }
      EXPECT_EQ(whole.LastSeen(key), single.LastSeen(key));
    }
    // The samples span seconds 100 to 119 at most, so they lie in the one interval 60..119 that
    // this snapshot cuts. Comparing the matrices extends the check to the counters' rates, which
    // are worked out at flush time.
    auto outA = whole.Snapshot(core::Ts(180));
    auto outB = single.Snapshot(core::Ts(180));
    ASSERT_EQ(outA.size(), outB.size());
    for (size_t m = 0; m < outA.size(); ++m) {
      EXPECT_EQ(outA[m].Values(), outB[m].Values());
      EXPECT_EQ(outA[m].Types(), outB[m].Types());
    }
  }
}

}  // namespace
}  // namespace plx::accum
