#include <gtest/gtest.h>

#include "standin.h"

#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace plx::standin {
namespace {

using namespace std::chrono_literals;

TEST(StandInArgsTest, CommandLine) {
  auto o = ParseArgs({"--port", "8080", "--host", "::1", "--fail", "/events=502", "--delay",
                      "/hosts/*/agents/*/checkin=500ms", "--store", "/tmp/x", "--quiet"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o.value().port, 8080);
  EXPECT_EQ(o.value().host, "::1");
  ASSERT_EQ(o.value().fail.size(), 1u);
  EXPECT_EQ(o.value().fail[0].pattern, "/events");
  EXPECT_EQ(o.value().fail[0].status, 502);
  EXPECT_EQ(o.value().delay[0].delay, 500ms);
  EXPECT_EQ(o.value().store_dir, "/tmp/x");
  EXPECT_TRUE(o.value().quiet);

  // Every list must be refused as a whole: hosts that are not loopback, a port above 65535, a flag
  // without its value, a rule without "=", status 99, a pattern without a leading slash, an
  // unknown unit, an unknown flag and a file that cannot be read.
  const std::vector<std::vector<std::string>> bad = {
      {"--host", "0.0.0.0"},
      {"--host", "10.1.2.3"},
      {"--port", "70000"},
      {"--port"},
      {"--fail", "/events"},
      {"--fail", "/events=99"},
      {"--fail", "events=500"},
      {"--delay", "/events=5 years"},
      {"--bogus"},
      {"--agent-config", "/nonexistent/file.json"},
  };
  for (const auto& args : bad) EXPECT_FALSE(ParseArgs(args).ok()) << args[0];
}

TEST(StandInArgsTest, AgentConfigFileIsParsedWithinBounds) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "plx-standin-XXXXXX").string();
  // mkstemp creates the file and fills in the X's inside tmpl, so tmpl holds the real name from
  // here on; the descriptor is not needed, as write opens the file by name.
  int fd = mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  close(fd);
  auto write = [&](const std::string& text) { std::ofstream(tmpl) << text; };
  std::string deep;
  // 300 opening objects, the value 1 and 300 closing braces make well-formed JSON, so only the
  // depth can be the reason for the refusal.
  for (int i = 0; i < 300; ++i) deep += R"({"a":)";
  deep += "1" + std::string(300, '}');
  write(deep);
  auto o = ParseArgs({"--agent-config", tmpl});
  ASSERT_FALSE(o.ok());
  EXPECT_THAT(o.error().message(), ::testing::HasSubstr("nesting deeper than"));
  write(R"({"flush-interval":5})");
  o = ParseArgs({"--agent-config", tmpl});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o.value().agent_config, R"({"flush-interval":5})");
  std::filesystem::remove(tmpl);
}

TEST(StandInArgsTest, DurationsAndPathPatterns) {
  EXPECT_EQ(ParseDuration("70s").value(), 70s);
  EXPECT_EQ(ParseDuration("250ms").value(), 250ms);
  EXPECT_EQ(ParseDuration("2m").value(), 120s);
  EXPECT_EQ(ParseDuration("1h").value(), 3600s);
  EXPECT_FALSE(ParseDuration("5").ok());
  EXPECT_FALSE(ParseDuration("-5s").ok());

  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/metrics/series", "/metrics/series", true},
      {"/metrics/series", "/metrics", false},
      {"/metrics", "/metrics/series", false},
      {"/hosts/*/agents/*/checkin", "/hosts/42/agents/plx-aggregator/checkin", true},
      {"/hosts/*/agents/*/checkin", "/hosts/42/agents/plx-aggregator/config", false},
      {"/hosts/*", "/hosts/", false},
  };
  for (const auto& [pattern, path, want] : cases)
    EXPECT_EQ(PathMatches(pattern, path), want) << pattern << " " << path;
}

}  // namespace
}  // namespace plx::standin
