// The running agent sends the profiles its option asks for, and an independent reader of the
// format reads what the API received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/agent_fixture.h"
#include "prof/pprof_reader.h"

namespace plx::e2e {
namespace {

using ::testing::HasSubstr;

class ProfileE2eTest : public AgentE2eTest {
 protected:
  // Starts the agent with `option` and waits for its first profile; empty when none came.
  std::string FirstProfile(const std::string& option, const std::string& type) {
    StartApi();
    AgentSettings settings;
    settings.args = {"--profiling=" + option};
    AgentProcess* agent = StartAgent(settings);
    if (agent == nullptr) return {};
    const std::filesystem::path file = dir_ / "api" / standin::kProfileDir / (type + "-1.pb.gz");
    // 10 agent seconds are half a real second; the ceiling is for a loaded machine.
    if (!WaitUntil([&] { return std::filesystem::exists(file); }, std::chrono::seconds(30)))
      return {};
    WaitUntil(
        [&] { return agent->Output().find("sent " + type + " profile") != std::string::npos; },
        std::chrono::seconds(10));
    EXPECT_THAT(agent->Output(), HasSubstr("will send " + type + " profile every 10s"));
    EXPECT_THAT(agent->Output(), HasSubstr("sent " + type + " profile"));
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(ProfileE2eTest, ThreadProfileArrivesAndNamesTheProfilingTask) {
  const std::string bytes = FirstProfile("thread/10s", "thread");
  ASSERT_FALSE(bytes.empty()) << "no thread profile arrived";
  test_support::ReadProfile r = test_support::ReadWithPprof(bytes);
  PLX_ASSERT_READ_BACK(r);
  EXPECT_EQ(r.sampleTypes, "thread/count") << r.text;
  EXPECT_GE(r.Total("plx::prof::Profile("), 1) << r.text;
  EXPECT_GE(r.Total(""), 5) << r.text;  // the agent runs many more threads than that
}

TEST_F(ProfileE2eTest, BlockProfileArrivesWithTheAgentsChannelWaits) {
  const std::string bytes = FirstProfile("block/10s", "block");
  ASSERT_FALSE(bytes.empty()) << "no block profile arrived";
  test_support::ReadProfile r = test_support::ReadWithPprof(bytes);
  PLX_ASSERT_READ_BACK(r);
  EXPECT_EQ(r.sampleTypes, "contentions/count delay/nanoseconds") << r.text;
  EXPECT_GE(r.Total("plx::core::Chan"), 1) << r.text;
}

TEST_F(ProfileE2eTest, BadOptionIsLoggedAndTheAgentRunsOn) {
  StartApi();
  AgentSettings settings;
  settings.args = {"--profiling=disk/30s"};
  AgentProcess* agent = StartAgent(settings);
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(
      WaitUntil([&] { return agent->Output().find("prof: bad profile type") != std::string::npos; },
                std::chrono::seconds(10)))
      << agent->Output();
  EXPECT_THAT(agent->Output(), HasSubstr("prof: bad profile type in option 'disk/30s'"));
  EXPECT_EQ(StopAgent(*agent), 0);
}

}  // namespace
}  // namespace plx::e2e
