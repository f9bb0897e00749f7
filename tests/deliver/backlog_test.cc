/*
 * Checks the backlog length, which one Expand raises straight to capacity, and the per-host series
 * counts. The count cases build payloads with Rec, feed them through updateObsPerHost and read the
 * outcome with Take, which also empties the table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deliver/aggregator_backlog.h"
#include "deliver/series_counts.h"
#include "support/capture_logger.h"

namespace plx::deliver {
namespace {

using test_support::CaptureLogger;

TEST(AggregatorBacklogTest, ExpandRaisesToCapacityOnceAndLogsOnce) {
  aggregatorBacklog b(5, 12);
  EXPECT_EQ(b.Len(), 5);
  EXPECT_EQ(b.Capacity(), 12);
  CaptureLogger log;
  b.Expand(log);
  EXPECT_EQ(b.Len(), 12);
  EXPECT_EQ(b.Capacity(), 12);
  // The length now equals the capacity, so this call must add no second log line.
  b.Expand(log);
  EXPECT_EQ(b.Len(), 12);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"backlog: resizing from 5 to 12"}));
}

TEST(AggregatorBacklogTest, ExpandAtOrAboveCapacityIsSilent) {
  // A length already above capacity, 7 against 3, is left alone rather than lowered.
  for (auto [length, capacity] : std::vector<std::pair<int64_t, int64_t>>{{12, 12}, {7, 3}}) {
    aggregatorBacklog b(length, capacity);
    CaptureLogger log;
    b.Expand(log);
    EXPECT_EQ(b.Len(), length);
    EXPECT_EQ(b.Capacity(), capacity);
    EXPECT_TRUE(log.Lines().empty());
  }
}

// Builds a record with the given number of distinctly named series and no points, since the counts
// depend on series alone.
payload::HostMetrics Rec(uint64_t host, int series) {
  payload::HostMetrics r{host, {}};
  for (int i = 0; i < series; ++i) r.Metrics.push_back({"m" + std::to_string(i), 60, {}});
  return r;
}

TEST(SeriesCountsTest, SmallCountsAreDroppedExceptTheOwnHost) {
  struct Case {
    std::string_view title;
    std::vector<payload::Payload> updates;
    SeriesCountTable want;
  };
  constexpr uint64_t kOwn = 7;
  const std::vector<Case> cases = {
      {"two series: no entry", {{Rec(1, 2)}}, {}},
      {"three series: kept", {{Rec(1, 3)}}, {{1, 3}}},
      {"own host kept whatever its count", {{Rec(kOwn, 1)}, {Rec(kOwn, 0)}}, {{kOwn, 1}}},
      {"own host with no series still gets its entry", {{Rec(kOwn, 0)}}, {{kOwn, 0}}},
      {"records of one host in a list add up before the pruning",
       {{Rec(1, 2), Rec(1, 1), Rec(2, 2)}},
       {{1, 3}}},
      {"a pruned host starts again from zero", {{Rec(1, 2)}, {Rec(1, 2)}}, {}},
      {"counts grow over updates", {{Rec(1, 3)}, {Rec(1, 1), Rec(2, 5)}}, {{1, 4}, {2, 5}}},
  };
  for (const auto& c : cases) {
    SeriesCounts counts;
    // Pruning runs at the end of each update, not at Take: two updates of 2 series leave nothing,
    // while 2 + 1 within one update reach 3 and stay.
    for (const auto& u : c.updates) counts.updateObsPerHost(u, kOwn);
    EXPECT_EQ(counts.Take(), c.want) << c.title;
    EXPECT_TRUE(counts.Take().empty()) << c.title;
  }
}

TEST(SeriesCountsTest, ProcessWideTableIsOneTable) {
  EXPECT_EQ(&ObsPerHost(), &ObsPerHost());
  ObsPerHost().updateObsPerHost({Rec(99, 4)}, 1);
  // Own host 1 is absent from the payload and gets no entry. Take also drains the shared table, so
  // no counts carry over to a later test in this process.
  EXPECT_EQ(ObsPerHost().Take(), (SeriesCountTable{{99, 4}}));
}

TEST(GetMetricsCountTest, SumsTheSeriesOfAllRecords) {
  EXPECT_EQ(getMetricsCount({}), 0);
  EXPECT_EQ(getMetricsCount({Rec(1, 0), Rec(2, 0)}), 0);
  // Host 1 appears twice and both records count: 3 + 0 + 4 = 7.
  EXPECT_EQ(getMetricsCount({Rec(1, 3), Rec(2, 0), Rec(1, 4)}), 7);
}

}  // namespace
}  // namespace plx::deliver
