// The agent keeps its unfinished minute in its state file across a restart: a counter sent
// before and after a restart within twelve minutes arrives in full.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "e2e/agent_fixture.h"

namespace plx::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr char kCounter[] = "restart.count";

// Where the first run is stopped: half-way through a minute, when that minute's counts are
// only in the accumulator; or right after a snapshot, when the finished minute usually
// still waits in the pending list for its send tick and only the final delivery at the
// stop carries it to the API.
enum class StopPoint { kMidMinute, kRightAfterSnapshot };
const char* NameOf(StopPoint p) {
  return p == StopPoint::kMidMinute ? "MidMinute" : "RightAfterSnapshot";
}
void PrintTo(StopPoint p, std::ostream* os) {
  *os << NameOf(p);
}

class RestartTest : public AgentE2eTest, public ::testing::WithParamInterface<StopPoint> {
 protected:
  // Sends the counter (3 per datagram) about every 100 ms while `more` holds; returns the
  // sum sent.
  double SendCounterWhile(const std::function<bool()>& more) {
    double sent = 0;
    while (more()) {
      SendText({std::string(kCounter) + " 1 c", std::string(kCounter) + " 2 c"});
      if (HasFatalFailure()) return sent;
      sent += 3;
      std::this_thread::sleep_for(milliseconds(100));  // pacing only
    }
    return sent;
  }
};

// How many snapshots the agent has begun, by its own lines.
size_t Snapshots(const AgentProcess& agent) {
  const std::string out = agent.Output();
  size_t n = 0;
  for (size_t at = out.find("flushing observations at timestamp"); at != std::string::npos;
       at = out.find("flushing observations at timestamp", at + 1))
    ++n;
  return n;
}

TEST_P(RestartTest, CounterSumSurvivesARestartWithinTwelveMinutes) {
  ASSERT_NO_FATAL_FAILURE(StartApi());
  AgentProcess* first = StartAgent({});
  ASSERT_NE(first, nullptr);
  double sent = SendCounterWhile([&] {
    if (GetParam() == StopPoint::kMidMinute) return first->NowEstimate() < core::Ts(m0_ + 150);
    // The second snapshot (of the second minute) has begun.
    return Snapshots(*first) < 2 && first->NowEstimate() < core::Ts(m0_ + 300);
  });
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GT(sent, 0);
  EXPECT_EQ(StopAgent(*first), 0);
  ASSERT_TRUE(std::filesystem::exists(statePath_)) << "no state file after a regular stop";
  EXPECT_THAT(first->Output(), HasSubstr("accumulate: saved state"));

  // The estimate is never behind the agent's clock, so the second run starts a minute or
  // a little more after the first one stopped: well within the twelve minutes.
  AgentSettings again;
  again.wallStart = first->NowEstimate().Add(60);
  AgentProcess* second = StartAgent(again);
  ASSERT_NE(second, nullptr);
  const core::Ts secondStart = *again.wallStart;
  sent += SendCounterWhile([&] { return second->NowEstimate() < secondStart.Add(80); });
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_THAT(second->Output(), HasSubstr("loaded state"));
  EXPECT_FALSE(std::filesystem::exists(statePath_)) << "the state file is read only once";

  const uint32_t lastMinute = second->NowEstimate().Floor(60).sec;
  ASSERT_TRUE(WaitUntil([&] { return DeliveredMinute(lastMinute + 60); }, seconds(30)))
      << "minute " << lastMinute + 60 << " was not delivered";
  const payload::Payload got = Delivered();
  EXPECT_EQ(SumOf(got, kHostId, kCounter), sent);
  EXPECT_EQ(MinuteShapeFault(got), "");
  // Minutes from both runs arrived: the first run's and the second run's.
  bool beforeStop = false, afterStart = false;
  for (const auto& hm : got)
    for (const auto& s : hm.Metrics)
      if (hm.Host == kHostId && s.Name == kCounter) {
        beforeStop |= s.StartTs < m0_ + 120;
        afterStart |= s.StartTs >= secondStart.Floor(60).sec + 60;
      }
  EXPECT_TRUE(beforeStop);
  EXPECT_TRUE(afterStart);
}

INSTANTIATE_TEST_SUITE_P(Stop, RestartTest,
                         ::testing::Values(StopPoint::kMidMinute, StopPoint::kRightAfterSnapshot),
                         [](const ::testing::TestParamInfo<StopPoint>& p) {
                           return std::string(NameOf(p.param));
                         });

}  // namespace
}  // namespace plx::e2e
