/*
 * Checks how observations become payloads, from a single series up to the packed form. The tests
 * go from the inside out: SeriesOf turns the points of one name into a series, SplitPayloads cuts
 * host records at a limit, and buildSeries takes a whole snapshot matrix through to payloads.
 * Inputs for buildSeries come from the matrix helpers, and splits are compared as short layout
 * strings. The limit that buildSeries applies is process-wide state, so a test that changes it
 * does so through a guard that restores it.
 */
#include "series/series.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "payload/series_codec.h"
#include "series/matrix_fixture.h"
#include "series/payload_limit.h"

namespace plx::series {
namespace {

using testing::KeyPoints;
using testing::MatrixOf;
using testing::One;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sets maxMetricsPerPayload for one test and puts the previous value back.
class PayloadLimitGuard {
 public:
  // saved_ must be read before the new limit is set, or the destructor would restore the wrong
  // value. If the setter throws, the destructor does not run, so nothing is restored.
  explicit PayloadLimitGuard(int64_t limit) : saved_(GetMaxMetricsPerPayload()) {
    SetMaxMetricsPerPayload(limit);
  }
  ~PayloadLimitGuard() { SetMaxMetricsPerPayload(saved_); }

 private:
  int64_t saved_;
};

// Puts all three kinds of message in one list, so an empty list means that none of them was
// logged. There is no lock: use it from one thread.
class RecordingLogger final : public core::Logger {
 public:
  void PrintMessage(std::string_view m) override { lines.emplace_back(m); }
  void FatalMessage(std::string_view m) override { lines.emplace_back(m); }
  void PanicMessage(std::string_view m) override { lines.emplace_back(m); }
  std::vector<std::string> lines;
};

metric::DataPoint P(double v, uint32_t ts) {
  return metric::DataPoint{v, core::Ts(ts)};
}
// Unlike the timestamp given to P, x here is the offset in seconds from the series start.
payload::MetricPoint MP(uint32_t x, double y) {
  return payload::MetricPoint{x, y};
}

// The start is the first timestamp rounded down to a full minute: 179 gives start 120 and offset
// 59. In the wrap case 110 - 120 becomes 4294967286.
TEST(SeriesOfTest, StartsAtTheMinuteAndKeepsOnlyFinitePositiveValues) {
  struct Case {
    std::string_view title;
    metric::Points points;
    uint32_t startTs;
    std::vector<payload::MetricPoint> want;
  };
  const std::vector<Case> cases = {
      {"first point on the minute", {P(1, 120), P(2, 121)}, 120, {MP(0, 1), MP(1, 2)}},
      {"first point late in the minute", {P(1, 179)}, 120, {MP(59, 1)}},
      {"X is the offset from the start; the next minute gives 60 and more",
       {P(1.5, 130), P(2, 179), P(3, 180), P(4, 250)},
       120,
       {MP(10, 1.5), MP(59, 2), MP(60, 3), MP(130, 4)}},
      {"zero, negative, NaN and infinities are left out",
       {P(0, 60), P(-1, 61), P(kNaN, 62), P(kInf, 63), P(-kInf, 64), P(-0.0, 65), P(7, 66)},
       60,
       {MP(6, 7)}},
      {"smallest positive values are kept",
       {P(std::numeric_limits<double>::denorm_min(), 600), P(1e-300, 601)},
       600,
       {MP(0, std::numeric_limits<double>::denorm_min()), MP(1, 1e-300)}},
      {"all points left out: the series stays with an empty list",
       {P(0, 61), P(-3, 62), P(kInf, 63)},
       60,
       {}},
      {"the start follows the first point even when it is left out",
       {P(0, 59), P(5, 61)},
       0,
       {MP(61, 5)}},
      {"a point before the start wraps as unsigned 32-bit",
       {P(1, 125), P(2, 110)},
       120,
       {MP(5, 1), MP(static_cast<uint32_t>(110u - 120u), 2)}},
  };
  for (const auto& c : cases) {
    const auto s = SeriesOf("some.metric", c.points);
    // Must stop the test on failure, because the next lines dereference s. Leaving out all points
    // still gives a series; only an empty input gives none.
    ASSERT_TRUE(s.has_value()) << c.title;
    EXPECT_EQ(s->Name, "some.metric") << c.title;
    EXPECT_EQ(s->StartTs, c.startTs) << c.title;
    EXPECT_EQ(s->Points, c.want) << c.title;
  }
}

TEST(SeriesOfTest, NoPointsGivesNoSeries) {
  EXPECT_FALSE(SeriesOf("a", {}).has_value());
}

// A host with `n` series named s0, s1, ...
payload::HostMetrics HostWith(uint64_t host, int n) {
  payload::HostMetrics h{host, {}};
  for (int i = 0; i < n; ++i) h.Metrics.push_back({fmt::format("s{}", i), 60, {}});
  return h;
}

// "host:first-last" per record, "|" between payloads.
std::string Layout(const std::vector<payload::Payload>& payloads) {
  // Each record ends with a space, which is why the expected strings have two spaces before a bar
  // and one at the end. Records must hold at least one series, since front() and back() are
  // undefined on an empty list.
  std::string out;
  for (const auto& p : payloads) {
    if (!out.empty()) out += " | ";
    for (const auto& h : p) {
      out +=
          std::to_string(h.Host) + ":" + h.Metrics.front().Name + "-" + h.Metrics.back().Name + " ";
    }
  }
  return out;
}

// In the first case host 1 fills two payloads and leaves one series in the third. Host 2 takes the
// two places left there, so host 3 opens a fourth.
TEST(SplitPayloadsTest, RoomCarriesOverFromHostToHost) {
  struct Case {
    std::string_view title;
    int64_t limit;
    std::vector<int> seriesPerHost;  // hosts 1, 2, 3, ... in this order
    std::string want;
  };
  const std::vector<Case> cases = {
      {"7 then 2 then 1 with room for 3",
       3,
       {7, 2, 1},
       "1:s0-s2  | 1:s3-s5  | 1:s6-s6 2:s0-s1  | 3:s0-s0 "},
      {"exact fit starts the next host in a new payload", 3, {3, 1}, "1:s0-s2  | 2:s0-s0 "},
      {"everything fits", 100, {2, 5}, "1:s0-s1 2:s0-s4 "},
      {"one series per payload", 1, {2, 1}, "1:s0-s0  | 1:s1-s1  | 2:s0-s0 "},
      {"a host cut at the end of a payload continues in the next",
       4,
       {3, 3},
       "1:s0-s2 2:s0-s0  | 2:s1-s2 "},
      {"hosts without series are skipped", 3, {0, 2, 0}, "2:s0-s1 "},
      {"nothing at all", 3, {}, ""},
  };
  for (const auto& c : cases) {
    std::vector<payload::HostMetrics> hosts;
    for (size_t i = 0; i < c.seriesPerHost.size(); ++i) {
      // Ids follow the position in the list, so a skipped host still uses up its number: {0, 2, 0}
      // leaves only host 2.
      hosts.push_back(HostWith(i + 1, c.seriesPerHost[i]));
    }
    const auto payloads = SplitPayloads(hosts, c.limit);
    EXPECT_EQ(Layout(payloads), c.want) << c.title;
    // The layout shows just the first and last name of a record, so counting the series also
    // catches surplus ones in between.
    for (const auto& p : payloads) {
      size_t n = 0;
      for (const auto& h : p) n += h.Metrics.size();
      EXPECT_LE(n, static_cast<size_t>(c.limit)) << c.title;
    }
  }
}

TEST(SplitPayloadsTest, LimitBelowOneIsAProgrammingError) {
  EXPECT_THROW(SplitPayloads({HostWith(1, 1)}, 0), core::ProgrammingError);
}

// Keys go in unsorted and come out ordered by host, then by name. "alpha" has only a zero value
// and stays with no points; "mid" starts at 6000, so 6001 and 6003 become offsets 1 and 3.
TEST(BuildSeriesTest, WithoutTopNEveryKeyGivesASeriesSortedPerHost) {
  const auto m = MatrixOf({
      One(2, "host.queries.select.B.t_us", 1),
      One(2, "host.queries.select.A.t_us", 2),
      One(1, "zeta", 1),
      One(1, "alpha", 0),
      KeyPoints{1, "mid", {P(3, 6001), P(kInf, 6002), P(4, 6003)}},
  });
  for (int64_t n : {0, -1}) {
    RecordingLogger log;
    const auto payloads = buildSeries(m, n, log);
    ASSERT_EQ(payloads.size(), 1u) << n;
    const payload::Payload want = {
        {1, {{"alpha", 6000, {}}, {"mid", 6000, {MP(1, 3), MP(3, 4)}}, {"zeta", 6000, {MP(0, 1)}}}},
        {2,
         {{"host.queries.select.A.t_us", 6000, {MP(0, 2)}},
          {"host.queries.select.B.t_us", 6000, {MP(0, 1)}}}},
    };
    EXPECT_EQ(payloads[0], want) << n;
    EXPECT_TRUE(log.lines.empty());
  }
}

// With sums 9, 5 and 1 and room for two, B and A stay and C goes. host.cpu.user stays despite the
// smallest sum, because it does not compete with the query keys. The output is in name order, not
// by rank.
TEST(BuildSeriesTest, PositiveMaxQueryMetricsKeepsTheTopIds) {
  const auto m = MatrixOf({
      One(1, "host.queries.select.A.t_us", 5),
      One(1, "host.queries.select.B.t_us", 9),
      One(1, "host.queries.select.C.t_us", 1),
      One(1, "host.cpu.user", 0.5),
  });
  RecordingLogger log;
  const auto payloads = buildSeries(m, 2, log);
  ASSERT_EQ(payloads.size(), 1u);
  ASSERT_EQ(payloads[0].size(), 1u);
  std::vector<std::string> names;
  for (const auto& s : payloads[0][0].Metrics) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"host.cpu.user", "host.queries.select.A.t_us",
                                             "host.queries.select.B.t_us"}));
}

TEST(BuildSeriesTest, SplitsByMaxMetricsPerPayload) {
  // Must be a named local: a temporary would restore the old limit before buildSeries runs.
  const PayloadLimitGuard guard(3);
  std::vector<KeyPoints> keys;
  // Single-digit suffixes keep name order equal to number order; "m10" would sort before "m2".
  for (int i = 0; i < 7; ++i) keys.push_back(One(10, "m" + std::to_string(i), 1));
  keys.push_back(One(20, "a", 1));
  keys.push_back(One(20, "b", 1));
  keys.push_back(One(30, "c", 1));
  RecordingLogger log;
  const auto payloads = buildSeries(MatrixOf(keys), 0, log);
  EXPECT_EQ(Layout(payloads), "10:m0-m2  | 10:m3-m5  | 10:m6-m6 20:a-b  | 30:c-c ");
}

TEST(BuildSeriesTest, InfinitiesNeverReachThePayloadSoItPacks) {
  // One infinite point in any series would make the whole unit unpackable.
  const auto m = MatrixOf({
      KeyPoints{1, "a", {P(kInf, 6000), P(2, 6001)}},
      KeyPoints{1, "b", {P(kNaN, 6000), P(-kInf, 6001)}},
      KeyPoints{2, "host.queries.select.A.t_us", {P(kInf, 6000)}},
  });
  // Runs once without ranking and once with it, where the query key's only value is infinite and
  // the key must still be kept.
  for (int64_t n : {0, 5}) {
    RecordingLogger log;
    const auto payloads = buildSeries(m, n, log);
    ASSERT_EQ(payloads.size(), 1u);
    const payload::Payload want = {{1, {{"a", 6000, {MP(1, 2)}}, {"b", 6000, {}}}},
                                   {2, {{"host.queries.select.A.t_us", 6000, {}}}}};
    EXPECT_EQ(payloads[0], want) << n;
    const auto packed = payload::GetSeriesCompressed(payloads[0], -1);
    ASSERT_TRUE(packed.ok()) << packed.error().message();
    const auto back = payload::UncompressSeries(packed.value());
    ASSERT_TRUE(back.ok()) << back.error().message();
    // The round trip also shows that series with empty point lists survive packing.
    EXPECT_EQ(back.value(), want);
  }
}

TEST(PayloadLimitTest, StartsAt120000AndRefusesLimitsBelowOne) {
  EXPECT_EQ(GetMaxMetricsPerPayload(), kInitialMaxMetricsPerPayload);
  EXPECT_EQ(kInitialMaxMetricsPerPayload, 120000);
  {
    const PayloadLimitGuard guard(7500);
    EXPECT_EQ(GetMaxMetricsPerPayload(), 7500);
    // A refused limit must leave the current one in place, so the next line still expects 7500.
    EXPECT_THROW(SetMaxMetricsPerPayload(0), core::ProgrammingError);
    EXPECT_EQ(GetMaxMetricsPerPayload(), 7500);
  }
  EXPECT_EQ(GetMaxMetricsPerPayload(), kInitialMaxMetricsPerPayload);
}

}  // namespace
}  // namespace plx::series
