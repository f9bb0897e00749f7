// What the running agent does when the API does not take its series: it retries while the
// API has been down for at most ten minutes of uptime and archives to the object store
// after that; a unit refused as too large is archived at once and the series limit per
// payload halves; a full backlog archives its oldest unit. Each archived object decodes
// back to exactly the series that were not delivered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "e2e/agent_fixture.h"

namespace plx::e2e {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr uint64_t kDataHost = 7;

// The lines of `text` that contain `needle`, in order.
std::vector<std::string> LinesWith(const std::string& text, std::string_view needle) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.find(needle) != std::string_view::npos) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// The series of kDataHost in every archived object, without the agent's own metrics about
// that host, and the keys of the objects that hold any of them.
struct ArchivedData {
  payload::Payload series;
  std::vector<std::string> keys;
};
ArchivedData DataHostSeries(const std::map<std::string, ArchiveObject>& objects) {
  ArchivedData out;
  for (const auto& [key, object] : objects) {
    bool holds = false;
    for (const auto& hm : object.metrics) {
      if (hm.Host != kDataHost) continue;
      payload::HostMetrics sent{hm.Host, {}};
      for (const auto& s : hm.Metrics)
        if (!s.Name.starts_with("agents.")) sent.Metrics.push_back(s);
      if (sent.Metrics.empty()) continue;
      out.series.push_back(std::move(sent));
      holds = true;
    }
    if (holds) out.keys.push_back(key);
  }
  return out;
}

// n gauge series of kDataHost named prefix.0 .. prefix.(n-1), value i + 1 at second `ts`.
std::vector<metric::Observation> ManySeries(const std::string& prefix, int n, uint32_t ts) {
  std::vector<metric::Observation> out;
  for (int i = 0; i < n; ++i)
    out.push_back(Obs(kDataHost, prefix + "." + std::to_string(i), i + 1, 'g', ts));
  return out;
}

std::map<SeriesKey, std::vector<TimedValue>> ExpectedPoints(
    const std::vector<metric::Observation>& sent) {
  std::map<SeriesKey, std::vector<TimedValue>> out;
  for (const auto& o : sent) out[{o.Host, o.Name}].push_back({o.Timestamp.sec, o.Value});
  return out;
}

// The archive key's form: the start of its first series and the digest of its bytes.
void ExpectArchiveKeyForm(const std::string& key, const ArchiveObject& object) {
  ASSERT_FALSE(object.metrics.empty());
  uint32_t start = 0;
  for (const auto& hm : object.metrics)
    if (!hm.Metrics.empty()) {
      start = hm.Metrics.front().StartTs;
      break;
    }
  EXPECT_TRUE(std::regex_match(
      key, std::regex("dump-" + std::to_string(start) + "-[0-9a-f]{64}\\.json\\.gz")))
      << key;
}

class FailoverTest : public AgentE2eTest {
 protected:
  // The common identity of every archive object: whose data it is.
  void ExpectIdentity(const ArchiveObject& o) {
    EXPECT_EQ(o.endpoint, api_->BaseUrl());
    EXPECT_EQ(o.token, kToken);
    EXPECT_EQ(o.osHostId, kHostId);
  }
};

TEST_F(FailoverTest, ApiDownPastTheLimitArchivesWhatWasNotDelivered) {
  ASSERT_NO_FATAL_FAILURE(StartStore());
  standin::Options api;
  api.fail.push_back({"/metrics/series", 503, {}});
  ASSERT_NO_FATAL_FAILURE(StartApi(api));
  AgentSettings settings;
  settings.scale = 60;  // ten minutes of uptime in ten seconds
  settings.archive = true;
  // Room for every minute of the outage, so only the down time decides.
  settings.args = {"--backlog=20"};
  AgentProcess* agent = StartAgent(settings);
  ASSERT_NE(agent, nullptr);

  std::vector<metric::Observation> sent = ManySeries("down", 5, m0_ + 20);
  sent.push_back(Obs(kDataHost, "down.counter", 4, 'c', m0_ + 21));
  sent.push_back(Obs(kDataHost, "down.counter", 6, 'c', m0_ + 22));
  ASSERT_NO_FATAL_FAILURE(SendBinaryUdp(sent));

  const auto want = ExpectedPoints(sent);
  ASSERT_TRUE(WaitUntil([&] { return PointsByKey(DataHostSeries(Archived()).series) == want; },
                        seconds(50)))
      << "the series sent were not archived";
  const std::string log = agent->Output();

  // Retried first, archived only once the API had been down for more than 600 s.
  const auto retries = LinesWith(log, "(will retry, ");
  const auto downLines = LinesWith(log, "sender: API down for ");
  ASSERT_FALSE(retries.empty());
  ASSERT_FALSE(downLines.empty());
  EXPECT_LT(log.find("(will retry, "), log.find("sender: API down for "));
  for (const std::string& line : downLines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("API down for (\\d+) seconds, using S3")))
        << line;
    EXPECT_GT(std::stoul(m[1]), 600u) << line;
  }
  EXPECT_GE(ApiLines("/metrics/series -> 503"), 2) << "the failing post was not retried";
  EXPECT_TRUE(Delivered().empty());

  const auto objects = Archived();
  const ArchivedData data = DataHostSeries(objects);
  // Each series once: the unit holding them was archived once.
  ASSERT_EQ(data.keys.size(), 1u);
  EXPECT_THAT(log, HasSubstr("sender(tout): sample archived (" + data.keys.front() + ")"));
  for (const auto& [key, object] : objects) {
    ExpectIdentity(object);
    ExpectArchiveKeyForm(key, object);
    EXPECT_EQ(MinuteShapeFault(object.metrics), "") << key;
  }
  // Only the down time archives here: the backlog never filled.
  for (const std::string& line : LinesWith(log, ": sample archived ("))
    EXPECT_THAT(line, HasSubstr("] sender(tout): sample archived (")) << line;
  EXPECT_TRUE(LinesWith(log, "discarding oldest sample").empty()) << log;
}

TEST_F(FailoverTest, TooLargeUnitIsArchivedAndTheSeriesLimitHalves) {
  ASSERT_NO_FATAL_FAILURE(StartStore());
  standin::Options api;
  // Far above a minute of the agent's own metrics, far below 600 series.
  api.max_body = 16000;
  ASSERT_NO_FATAL_FAILURE(StartApi(api));
  AgentSettings settings;
  settings.archive = true;
  AgentProcess* agent = StartAgent(settings);
  ASSERT_NE(agent, nullptr);

  // Two units too large, one after the other: each is archived, each halves the limit.
  const std::vector<metric::Observation> first = ManySeries("big1", 600, m0_ + 30);
  ASSERT_NO_FATAL_FAILURE(SendBinaryUdp(first));
  ASSERT_TRUE(WaitUntil(
      [&] { return PointsByKey(DataHostSeries(Archived()).series) == ExpectedPoints(first); },
      seconds(40)))
      << "the first large unit was not archived";
  // New names, never flushed before, so their second still counts in that minute.
  const std::vector<metric::Observation> second = ManySeries("big2", 600, m0_ + 31);
  ASSERT_NO_FATAL_FAILURE(SendBinaryUdp(second));
  std::vector<metric::Observation> both = first;
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(WaitUntil(
      [&] { return PointsByKey(DataHostSeries(Archived()).series) == ExpectedPoints(both); },
      seconds(40)))
      << "the second large unit was not archived";
  // Units that fit still go to the API afterwards.
  const uint32_t later = agent->NowEstimate().Floor(60).sec + 60;
  ASSERT_TRUE(WaitUntil([&] { return DeliveredMinute(later); }, seconds(30)))
      << "minute " << later << " was not delivered after the refusals";

  const std::string log = agent->Output();
  const auto halving = LinesWith(log, "(won't retry, halving maxMetricsPerPayload to ");
  ASSERT_EQ(halving.size(), 2u) << log;
  EXPECT_THAT(halving[0], HasSubstr("to 60000, "));
  EXPECT_THAT(halving[1], HasSubstr("to 30000, "));
  EXPECT_GE(ApiLines("/metrics/series -> 413"), 2);

  const auto objects = Archived();
  const ArchivedData data = DataHostSeries(objects);
  ASSERT_EQ(data.keys.size(), 2u);
  for (const std::string& key : data.keys) {
    EXPECT_THAT(log, HasSubstr("sender: sample archived (" + key + ")"));
    ExpectIdentity(objects.at(key));
    ExpectArchiveKeyForm(key, objects.at(key));
  }
  // What was archived never reached the API (only the agent's beacon for that host did).
  for (const auto& hm : Delivered()) {
    if (hm.Host != kDataHost) continue;
    for (const auto& s : hm.Metrics) EXPECT_THAT(s.Name, ::testing::StartsWith("agents."));
  }
}

TEST_F(FailoverTest, FullBacklogArchivesTheOldestUnit) {
  ASSERT_NO_FATAL_FAILURE(StartStore());
  standin::Options api;
  api.fail.push_back({"/metrics/series", 503, {}});
  ASSERT_NO_FATAL_FAILURE(StartApi(api));
  AgentSettings settings;
  settings.scale = 30;
  settings.archive = true;
  settings.args = {"--backlog=1"};  // one unit waits; the next minute pushes it out
  AgentProcess* agent = StartAgent(settings);
  ASSERT_NE(agent, nullptr);

  const std::vector<metric::Observation> sent = ManySeries("oldest", 3, m0_ + 40);
  ASSERT_NO_FATAL_FAILURE(SendBinaryUdp(sent));
  ASSERT_TRUE(WaitUntil(
      [&] { return PointsByKey(DataHostSeries(Archived()).series) == ExpectedPoints(sent); },
      seconds(40)))
      << "the oldest unit was not archived";
  // Let one more unit be archived, to see the order.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = agent->Output();
        return LinesWith(log, "queuePending: sample archived").size() +
                   LinesWith(log, "pushToFront: sample archived").size() >=
               2;
      },
      seconds(30)));
  const std::string log = agent->Output();

  // The backlog, not the down time, archived them: the outage is far shorter than 600 s.
  EXPECT_TRUE(LinesWith(log, "sender(tout)").empty());
  EXPECT_TRUE(LinesWith(log, "API down for").empty());
  // Archived oldest first: the first unit archived is the first minute's, and each one
  // after it is of a later minute.
  std::vector<std::string> archivedKeys;
  std::regex archivedLine("(queuePending|pushToFront): sample archived \\((dump-[^)]+)\\)");
  for (const std::string& line : LinesWith(log, ": sample archived (")) {
    std::smatch m;
    if (std::regex_search(line, m, archivedLine)) archivedKeys.push_back(m[2]);
  }
  ASSERT_GE(archivedKeys.size(), 2u) << log;
  const auto objects = Archived();
  EXPECT_EQ(DataHostSeries(objects).keys.size(), 1u) << "the series sent were archived twice";
  EXPECT_THAT(archivedKeys.front(), HasSubstr("dump-" + std::to_string(m0_) + "-"));
  for (size_t i = 1; i < archivedKeys.size(); ++i)
    EXPECT_LT(archivedKeys[i - 1].substr(5, 10), archivedKeys[i].substr(5, 10))
        << "archived out of order";
  for (const std::string& key : archivedKeys) {
    ASSERT_TRUE(objects.count(key)) << key << " is not in the store";
    ExpectIdentity(objects.at(key));
  }
}

}  // namespace
}  // namespace plx::e2e
