// The source revision recorded in the build, which the check-in reports as the agent's
// "sha": the commit of a git checkout, the revision a packager gives, or nothing at all,
// never a word of some other text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/options.h"
#include "checkin/checkin.h"
#include "packaging/run_command.h"

namespace plx::packaging_test {
namespace {

namespace fs = std::filesystem;

const std::string kScript = std::string(PLX_SOURCE_DIR) + "/cmake/source_revision.cmake";

// What the build's revision rule gives for a source tree, with `given` as PLX_REVISION.
std::string RevisionOf(const std::string& sourceDir, const std::string& given = "") {
  std::vector<std::string> argv = {PLX_CMAKE_COMMAND};
  if (!given.empty()) argv.push_back("-DPLX_REVISION=" + given);
  argv.insert(argv.end(), {"-DPLX_SOURCE_DIR=" + sourceDir, "-P", kScript});
  const CommandResult r = RunCommand(argv);
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string key = "revision=";
  const size_t at = r.output.find(key);
  if (at == std::string::npos) return "<none printed>";
  const size_t end = r.output.find('\n', at);
  return r.output.substr(at + key.size(), end - at - key.size());
}

// The check-in's sha of a build description that ends with `revision`, as built.
std::string ShaOfBuildWith(const std::string& revision) {
  return checkin::ShaOf("# Built 2024-01-02 03:04:05 UTC, Clang 16.0.6, Linux/x86_64, " + revision);
}

TEST(RevisionTest, OutsideAGitCheckoutTheCheckInSendsNone) {
  const std::string plain = MakeTempDir("plx-revision");
  std::ofstream(plain + "/CMakeLists.txt") << "project(x)\n";
  EXPECT_EQ(RevisionOf(plain), "");
  EXPECT_EQ(ShaOfBuildWith(RevisionOf(plain)), "");
  fs::remove_all(plain);
}

// A tree unpacked inside another checkout (a ports tree, a build folder) is not that
// checkout's commit.
TEST(RevisionTest, TreeInsideAnotherCheckoutIsNotItsCommit) {
  if (!HaveProgram("git")) GTEST_SKIP() << "git is not installed";
  const std::string repo = MakeTempDir("plx-revision-repo");
  ASSERT_EQ(RunCommand({"git", "-C", repo, "init", "-q"}).status, 0);
  std::ofstream(repo + "/CMakeLists.txt") << "project(outer)\n";
  ASSERT_EQ(RunCommand({"git", "-C", repo, "add", "CMakeLists.txt"}).status, 0);
  const CommandResult commit = RunCommand({"git", "-C", repo, "-c", "user.name=t", "-c",
                                           "user.email=t@t", "commit", "-q", "-m", "outer"});
  ASSERT_EQ(commit.status, 0) << commit.output;
  const CommandResult head = RunCommand({"git", "-C", repo, "rev-parse", "HEAD"});
  const std::string inner = repo + "/work/plx-aggregator-1.0.0";
  fs::create_directories(inner);
  std::ofstream(inner + "/CMakeLists.txt") << "project(inner)\n";
  EXPECT_EQ(RevisionOf(inner), "");
  // The checkout's own tree does get its commit.
  EXPECT_EQ(RevisionOf(repo) + "\n", head.output);
  fs::remove_all(repo);
}

TEST(RevisionTest, PackagerGivenRevisionWins) {
  const std::string plain = MakeTempDir("plx-revision");
  EXPECT_EQ(RevisionOf(plain, "0123abc"), "0123abc");
  EXPECT_EQ(ShaOfBuildWith(RevisionOf(plain, "0123abc")), "0123abc");
  fs::remove_all(plain);
}

// This build knows its revision from git (the test tree is a checkout) or knows none; its
// description never ends in a word of some other text.
TEST(RevisionTest, ThisBuildReportsACommitOrNothing) {
  EXPECT_THAT(checkin::ShaOf(agent::BuildDescription()), ::testing::MatchesRegex("([0-9a-f]{40})?"))
      << agent::BuildDescription();
}

}  // namespace
}  // namespace plx::packaging_test
