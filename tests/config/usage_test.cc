/*
 * Compares the usage output of Config, as text and as JSON, with expected files in testdata. The
 * fixture declares ordinary, sensitive and hidden options, then parses arguments that differ from
 * the defaults. Usage and UsageJson write to the output callback, which collects into out_, while
 * UsageText and UsageJsonText return their string directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"

namespace plx::config {
namespace {

// Binary mode keeps line endings as stored, so the comparison is byte for byte. A missing file
// fails the check and yields an empty string.
std::string Expected(const std::string& name) {
  const char* src = std::getenv("PLX_SOURCE_DIR");
  const std::string path = std::string(src ? src : ".") + "/tests/config/testdata/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing expected file " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.Name = "prog";
    c_.Version = "1.2.3";
    c_.Synopsis = "a test program.\nSecond line.";
    c_.BuildVersion = "# Built <today> & \xc3\xa9";
    c_.ConfigFile = "/etc/p.conf";
    c_.EnvPrefix = "PLX";
    c_.SetEnvironment({});
    c_.SetOutput([this](std::string_view t) { out_ += t; });
    c_.Init();
    c_.Sensitive({"api-token"});
    c_.Hide({"robust-timeout"});
    FlagSet& f = c_.Flags();
    f.StringVar(&unix_, "aggr-unix-bin-uri", "{RUNDIR}/plx-aggregator/ipc.gob", "Unix URI");
    f.StringVar(&token_, "api-token", "", "The token to use");
    f.Int64Var(&backlog_, "backlog", 5, "Number of <samples> & more");
    f.StringVar(&quote_, "quote", "a\"b\\c\n", "Quoted default");
    f.DurationVar(&timeout_, "robust-timeout", std::chrono::seconds(5), "Max time");
    // Mixes "-name=value" with "-name value"; backlog becomes 7 against a default of 5.
    ASSERT_TRUE(c_.Parse({"-api-token=secret", "-backlog", "7", "-quote=tab\there",
                          "-robust-timeout=1m30s"})
                    .ok());
  }

  Config c_;
  std::string out_;
  std::string unix_, token_, quote_;
  int64_t backlog_ = 0;
  std::chrono::nanoseconds timeout_{0};
};

TEST_F(UsageTest, PublicText) {
  c_.Usage(false);
  EXPECT_EQ(out_, Expected("usage_public.txt"));
}

TEST_F(UsageTest, TextWithHiddenOptions) {
  EXPECT_EQ(c_.UsageText(true), Expected("usage_all.txt"));
}

TEST_F(UsageTest, CompactJson) {
  c_.UsageJson(false, false);
  EXPECT_EQ(out_, Expected("usage_public.json"));
}

TEST_F(UsageTest, IndentedJsonWithScopes) {
  EXPECT_EQ(c_.UsageJsonText(true, true), Expected("usage_all_indented.json"));
}

TEST_F(UsageTest, EmptySynopsisIsLeftOutOfJson) {
  c_.Synopsis.clear();
  const std::string json = c_.UsageJsonText(false, false);
  EXPECT_EQ(json.find("synopsis"), std::string::npos);
  // The version is followed directly by buildVersion, so no empty synopsis is left between them.
  EXPECT_THAT(json, ::testing::StartsWith(R"({"name":"prog","version":"1.2.3","buildVersion")"));
}

TEST_F(UsageTest, PrintersForgetSourcesButKeepValues) {
  EXPECT_EQ(c_.SourceOf("backlog"), "args");
  // The text is discarded; the call matters for its side effect of clearing the recorded sources,
  // so SourceOf has to be asked before printing.
  c_.UsageText(false);
  EXPECT_EQ(c_.SourceOf("backlog"), "");
  EXPECT_EQ(backlog_, 7);
}

}  // namespace
}  // namespace plx::config
