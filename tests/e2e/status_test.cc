// plx-status asks the running agent over its status socket: the figures it prints move
// as observations arrive and minutes are delivered, and it says plainly when no agent
// answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "e2e/agent_fixture.h"

namespace plx::e2e {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

struct StatusRun {
  int exitStatus = -1;
  std::string output;  // standard output and error together
};

StatusRun RunPlxStatus(const std::string& args) {
  StatusRun run;
  const std::string command = std::string(PLX_STATUS_BINARY) + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) run.output.append(buf, n);
  const int st = ::pclose(pipe);
  run.exitStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

class StatusE2eTest : public AgentE2eTest {
 protected:
  std::string RunDirArg() const { return "--run-dir=" + (dir_ / "run").string(); }

  // The agent's document; null when plx-status did not answer with one.
  nlohmann::json Document() {
    const StatusRun run = RunPlxStatus(RunDirArg() + " --json");
    if (run.exitStatus != 0) return nullptr;
    return nlohmann::json::parse(run.output, nullptr, false);
  }

  static uint64_t Observations(const nlohmann::json& doc, std::string_view listener) {
    if (!doc.is_object()) return 0;
    for (const auto& l : doc["listeners"])
      if (l["name"] == listener) return l["observations"].get<uint64_t>();
    return 0;
  }
};

TEST_F(StatusE2eTest, FiguresMoveAsTheAgentWorks) {
  StartApi();
  ASSERT_NE(StartAgent({}), nullptr);

  nlohmann::json doc = Document();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["hostId"], kHostId);
  EXPECT_EQ(doc["version"], "1.0.0");
  ASSERT_EQ(doc["listeners"].size(), 3u);
  EXPECT_EQ(doc["listeners"][0]["address"], "127.0.0.1:" + std::to_string(textPort_));
  const uint64_t textBefore = Observations(doc, "text");
  const uint64_t unixBefore = Observations(doc, "unix");

  ASSERT_NO_FATAL_FAILURE(SendText({"status.count 3 c", "status.count 4 c", "status.gauge 1 g"}));
  ASSERT_NO_FATAL_FAILURE(SendBinaryUnix({Obs(9, "status.unix", 1, 'g', m0_ + 10)}));
  EXPECT_TRUE(WaitUntil(
      [&] {
        doc = Document();
        return Observations(doc, "text") >= textBefore + 3 &&
               Observations(doc, "unix") >= unixBefore + 1 &&
               doc["accumulatorKeys"].get<uint64_t>() > 0;
      },
      std::chrono::seconds(20)))
      << doc.dump();

  // A finished minute is posted, and the last send says so.
  EXPECT_TRUE(WaitUntil(
      [&] {
        doc = Document();
        return doc.is_object() && doc["lastSend"]["result"] == "ok";
      },
      std::chrono::seconds(45)))
      << doc.dump();
  EXPECT_EQ(doc["apiDownSeconds"], 0);
  EXPECT_GE(doc["backlogLimit"].get<int64_t>(), 1);
  std::vector<std::string> tasks;
  for (const auto& t : doc["tasks"]) tasks.push_back(t["name"]);
  EXPECT_THAT(tasks, ::testing::IsSupersetOf({"accumulate", "dispatcher", "sender"}));

  const StatusRun table = RunPlxStatus(RunDirArg());
  EXPECT_EQ(table.exitStatus, 0) << table.output;
  EXPECT_THAT(table.output, HasSubstr("127.0.0.1:" + std::to_string(textPort_)));
  EXPECT_THAT(table.output, ::testing::ContainsRegex("last send +ok at "));
  // The agent's clock runs faster: a minute without metrics may already have passed.
  EXPECT_THAT(table.output, ::testing::ContainsRegex("accumulate +(OK|Warn|Error) +0"));

  // Another host id's agent is not running here.
  const StatusRun other = RunPlxStatus(RunDirArg() + " --host-id=43");
  EXPECT_EQ(other.exitStatus, 1);
  EXPECT_THAT(other.output, HasSubstr("status-43.sock"));
  EXPECT_THAT(other.output, HasSubstr("No such file or directory"));

  // Once the agent has stopped, its socket is gone and plx-status says so.
  ASSERT_EQ(StopAgent(*agents_.back()), 0);
  const StatusRun gone = RunPlxStatus(RunDirArg());
  EXPECT_EQ(gone.exitStatus, 1) << gone.output;
  EXPECT_THAT(gone.output, HasSubstr("no status socket in"));
}

}  // namespace
}  // namespace plx::e2e
