// Observations sent to the running agent over all three listeners arrive at the API as
// per-host series with the sent names, values, counter rates and minute boundaries; the
// query metrics are thinned to the busiest IDs when max-query-metrics asks for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "e2e/agent_fixture.h"

namespace plx::e2e {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAreArray;

constexpr uint64_t kBinHost = 7;
constexpr uint64_t kUnixHost = 9;
constexpr uint64_t kTextHost = 5;
// From the start of a test until the last minute it checks has been delivered.
constexpr seconds kDeliveryCeiling(45);

// The names of one host's series, without the agent's own metrics.
std::set<std::string> NamesOf(const payload::Payload& p, uint64_t host) {
  std::set<std::string> out;
  for (const auto& hm : p)
    if (hm.Host == host)
      for (const auto& s : hm.Metrics)
        if (!s.Name.starts_with("agents.")) out.insert(s.Name);
  return out;
}

bool HasSeries(const payload::Payload& p, uint64_t host, std::string_view name) {
  for (const auto& hm : p)
    if (hm.Host == host)
      for (const auto& s : hm.Metrics)
        if (s.Name == name) return true;
  return false;
}

// Query metrics of host kBinHost, one sample each in the first minute, and whether each
// survives when only the busiest ID (N = 1) or the two busiest (N = 2) of every group and
// dimension are kept. The groups: "queries" (IDs qa..qe, dimensions time, count and the
// affected-rows dimension rows.affected) and "processlist_callers".
struct QueryMetric {
  const char* name;
  double value;
  bool keptAt1;
  bool keptAt2;
};
const QueryMetric kQueryMetrics[] = {
    {"host.queries.db.qa.time", 30, true, true},
    {"host.queries.db.qb.time", 20, true, true},
    {"host.queries.db.qc.time", 10, false, false},
    // qd ties with qc on count; the greater ID wins the last place.
    {"host.queries.db.qd.time", 5, false, true},
    {"host.queries.db.qa.count", 1, true, true},
    {"host.queries.db.qb.count", 5, true, true},
    {"host.queries.db.qc.count", 3, false, false},
    {"host.queries.db.qd.count", 3, false, true},
    // qa is kept for its time, and so in the affected-rows dimension of its group too.
    {"host.queries.db.qa.rows.affected", 1, true, true},
    {"host.queries.db.qe.rows.affected", 7, true, true},
    {"mysql.processlist.callers.u1.time", 4, false, true},
    {"mysql.processlist.callers.u2.time", 8, true, true},
    // Fits no category: always kept.
    {"host.cpu.user", 1, true, true},
};

std::vector<metric::Observation> QueryObservations(uint32_t ts) {
  std::vector<metric::Observation> out;
  for (const QueryMetric& q : kQueryMetrics) out.push_back(Obs(kBinHost, q.name, q.value, 'g', ts));
  return out;
}

class DataPathTest : public AgentE2eTest {};

TEST_F(DataPathTest, ObservationsFromEveryListenerArriveAsSeries) {
  const uint32_t m1 = m0_ + 60;
  ASSERT_NO_FATAL_FAILURE(StartApi());
  AgentProcess* agent = StartAgent({});
  ASSERT_NE(agent, nullptr);

  // Binary messages carry their own seconds, so their points are checked exactly: counter
  // samples of one second add up, a gauge keeps the first positive sample of a second, a
  // running total becomes its rate, and a point in the next minute starts a new series.
  ASSERT_NO_FATAL_FAILURE(SendBinaryUdp({
      Obs(kBinHost, "bin.counter", 2, 'c', m0_ + 10),
      Obs(kBinHost, "bin.counter", 3, 'c', m0_ + 10),
      Obs(kBinHost, "bin.counter", 4, 'c', m0_ + 11),
      Obs(kBinHost, "bin.counter", 1, 'c', m0_ + 59),
      Obs(kBinHost, "bin.counter", 6, 'c', m1),
      Obs(kBinHost, "bin.gauge", 7.5, 'g', m0_ + 20),
      Obs(kBinHost, "bin.gauge", 9, 'g', m0_ + 20),
      Obs(kBinHost, "bin.gauge", 0, 'g', m0_ + 21),
      Obs(kBinHost, "bin.gauge", -1, 'g', m0_ + 22),
      Obs(kBinHost, "bin.gauge", 3, 'g', m0_ + 30),
      Obs(kBinHost, "bin.total", 100, 'd', m0_ + 10),
      Obs(kBinHost, "bin.total", 160, 'd', m0_ + 13),
      Obs(kBinHost, "bin.total", 150, 'd', m0_ + 14),
      Obs(kBinHost, "bin.total", 170, 'd', m0_ + 16),
  }));
  ASSERT_NO_FATAL_FAILURE(SendBinaryUdp(QueryObservations(m0_ + 30)));
  ASSERT_NO_FATAL_FAILURE(SendBinaryUnix({
      Obs(kUnixHost, "unix.counter", 11, 'c', m0_ + 15),
      Obs(kUnixHost, "unix.counter", 12, 'c', m0_ + 16),
      Obs(kUnixHost, "unix.gauge", 2.25, 'g', m0_ + 40),
  }));
  // Text lines are stamped when they arrive, so their sums are checked; the bad line is
  // dropped without harm to the rest of its datagram.
  ASSERT_NO_FATAL_FAILURE(SendText({
      "text.count 3 c",
      "text.count 3 c",
      "bad line",
      "text.count 3 c",
      "text.count 3 c",
      "5 text.count 2 c",
      "5 text.count 2 c",
      "5 text.count 2 c",
      "req.time 250ms t",
      "req.time 250ms t",
      "hits 3 c @0.1",
      "text.gauge 4.5 g",
  }));
  // Everything sent belongs to minute m1 at the latest; once the minute after the last
  // one touched has been delivered, nothing sent can still be on its way.
  const uint32_t lastMinute = std::max(m1, agent->NowEstimate().Floor(60).sec);
  ASSERT_TRUE(WaitUntil([&] { return DeliveredMinute(lastMinute + 60); }, kDeliveryCeiling))
      << "minute " << lastMinute + 60 << " was not delivered";
  const payload::Payload got = Delivered();

  EXPECT_EQ(MinuteShapeFault(got), "");
  const auto points = PointsByKey(got);
  const std::vector<TimedValue> none;
  auto pointsOf = [&](uint64_t host, const std::string& name) -> const std::vector<TimedValue>& {
    auto it = points.find({host, name});
    return it == points.end() ? none : it->second;
  };
  EXPECT_THAT(pointsOf(kBinHost, "bin.counter"),
              ElementsAreArray(
                  std::vector<TimedValue>{{m0_ + 10, 5}, {m0_ + 11, 4}, {m0_ + 59, 1}, {m1, 6}}));
  EXPECT_THAT(pointsOf(kBinHost, "bin.gauge"),
              ElementsAreArray(std::vector<TimedValue>{{m0_ + 20, 7.5}, {m0_ + 30, 3}}));
  EXPECT_THAT(pointsOf(kBinHost, "bin.total"),
              ElementsAreArray(std::vector<TimedValue>{{m0_ + 13, 20}, {m0_ + 16, 10}}));
  EXPECT_THAT(pointsOf(kUnixHost, "unix.counter"),
              ElementsAreArray(std::vector<TimedValue>{{m0_ + 15, 11}, {m0_ + 16, 12}}));
  EXPECT_THAT(pointsOf(kUnixHost, "unix.gauge"),
              ElementsAreArray(std::vector<TimedValue>{{m0_ + 40, 2.25}}));
  // The counter of the next minute is its own series, starting at that minute.
  int counterSeries = 0;
  for (const auto& hm : got)
    for (const auto& s : hm.Metrics)
      if (hm.Host == kBinHost && s.Name == "bin.counter") {
        ++counterSeries;
        EXPECT_TRUE(s.StartTs == m0_ || s.StartTs == m1) << s.StartTs;
      }
  EXPECT_EQ(counterSeries, 2);

  const struct {
    uint64_t host;
    const char* name;
    double sum;
  } sums[] = {
      {kHostId, "text.count", 12}, {kTextHost, "text.count", 6}, {kHostId, "req.time", 500000},
      {kHostId, "hits", 30},       {kHostId, "text.gauge", 4.5},
  };
  for (const auto& s : sums)
    EXPECT_EQ(SumOf(got, s.host, s.name), s.sum) << s.host << " " << s.name;

  // Exactly the names sent, on the hosts they were sent for; every query metric passes
  // when no top-N limit is set.
  std::set<std::string> binNames = {"bin.counter", "bin.gauge", "bin.total"};
  for (const QueryMetric& q : kQueryMetrics) binNames.insert(q.name);
  EXPECT_EQ(NamesOf(got, kBinHost), binNames);
  EXPECT_EQ(NamesOf(got, kUnixHost), (std::set<std::string>{"unix.counter", "unix.gauge"}));
  EXPECT_EQ(NamesOf(got, kTextHost), (std::set<std::string>{"text.count"}));
  EXPECT_EQ(NamesOf(got, kHostId),
            (std::set<std::string>{"text.count", "req.time", "hits", "text.gauge"}));
  // The agent reports a beacon for every host it has heard from; lines without a host
  // are its own and make no host 0.
  for (uint64_t host : {kHostId, kBinHost, kUnixHost, kTextHost})
    EXPECT_TRUE(HasSeries(got, host, kBeacon)) << host;
  for (const auto& hm : got) EXPECT_NE(hm.Host, 0u);
}

// max-query-metrics N keeps, per group and dimension, the IDs with the N greatest sums,
// with every metric of those IDs in the group; metrics outside the categories pass.
class TopQueryMetricsTest : public AgentE2eTest, public ::testing::WithParamInterface<int> {};

TEST_P(TopQueryMetricsTest, OnlyTheBusiestIdsOfEachCategoryPass) {
  const int n = GetParam();
  const uint32_t m1 = m0_ + 60;
  ASSERT_NO_FATAL_FAILURE(StartApi());
  AgentSettings settings;
  settings.args = {"--max-query-metrics=" + std::to_string(n)};
  AgentProcess* agent = StartAgent(settings);
  ASSERT_NE(agent, nullptr);
  ASSERT_NO_FATAL_FAILURE(SendBinaryUdp(QueryObservations(m0_ + 30)));
  ASSERT_TRUE(WaitUntil([&] { return DeliveredMinute(m1); }, kDeliveryCeiling))
      << "minute " << m1 << " was not delivered";

  const payload::Payload got = Delivered();
  std::set<std::string> want;
  for (const QueryMetric& q : kQueryMetrics)
    if (n == 1 ? q.keptAt1 : q.keptAt2) want.insert(q.name);
  EXPECT_EQ(NamesOf(got, kBinHost), want);
  for (const QueryMetric& q : kQueryMetrics) {
    if (want.count(q.name)) {
      EXPECT_EQ(SumOf(got, kBinHost, q.name), q.value) << q.name;
    }
  }
  // The agent's own metrics fit no category and pass.
  EXPECT_TRUE(HasSeries(got, kHostId, kBeacon));
}

INSTANTIATE_TEST_SUITE_P(N, TopQueryMetricsTest, ::testing::Values(1, 2));

}  // namespace
}  // namespace plx::e2e
