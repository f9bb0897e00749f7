#include "standin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "compress/gzip.h"
#include "http/transport.h"
#include "payload/json_writer.h"

namespace plx::standin {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The client sends this with its requests; the tests look for it in the log lines, where it must
// not appear.
constexpr char kToken[] = "standin-secret-token";

// Hosts 7 and 8 with one series each, of two points and one point: the "2 hosts, 2 series, 3
// points" that the log line has to report.
payload::Payload Sample() {
  return {{7, {{"a.b", 1700000040, {{0, 1.5}, {1, 2}}}}}, {8, {{"c", 1700000040, {{0, 3}}}}}};
}

class StandInTest : public ::testing::Test {
 protected:
  // The callback can run on a server thread while the test reads the lines, so both sides lock
  // mu_. The base URL can be set only after the server has started, since its port is known from
  // then on.
  void Start(Options o) {
    standin_ = std::make_unique<StandIn>(std::move(o), [this](const std::string& line) {
      std::lock_guard lk(mu_);
      lines_.push_back(line);
    });
    auto port = standin_->Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
    api::SetBaseURL(standin_->BaseUrl());
    client_ = api::NewClient(kToken);
  }
  // The fresh transport drops the kept-alive connections before the server is stopped. standin_ is
  // still null when a test ended before it reached Start.
  void TearDown() override {
    http::SetTransport(http::TransportSettings{});
    if (standin_) standin_->Stop();
  }
  // Returns a copy, so the caller can go through the lines without the lock while more arrive.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  // Guards lines_. Both are declared before standin_ and so destroyed after it, which keeps them
  // alive for as long as the server may call back.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<StandIn> standin_;
  std::shared_ptr<api::Client> client_;
};

TEST_F(StandInTest, AnswersEveryEndpointTheAgentCallsAndTellsWhatArrived) {
  Options o;
  o.agent_config = R"({"flush-interval":5})";
  Start(o);
  EXPECT_TRUE(client_->Metrics.AddSeriesCompressed(Sample()).ok());
  api::Event e;
  e.Type = "Agent Startup";
  e.Level = "info";
  e.Message = "starting";
  EXPECT_TRUE(client_->Events.Create(e).ok());
  EXPECT_TRUE(client_->Agents
                  .CheckIn(42, "plx-aggregator", 1, "1.2.3", 2, "s", 3, {{"sender", "OK", "", 3}})
                  .ok());
  api::ConfigResult cfg = client_->Agents.GetConfig(42, "plx-aggregator");
  EXPECT_TRUE(cfg.result.ok());
  EXPECT_EQ(cfg.config["flush-interval"], 5);
  EXPECT_TRUE(client_->Agents.ReportConfig(42, "plx-aggregator", {{"k", {"v", "", false}}}).ok());
  EXPECT_TRUE(client_->Agents.SendProfile(42, "plx-aggregator", "heap", "abc").ok());
  // Reading the config and reporting it are counted as separate kinds, so each of the six calls
  // above shows up exactly once.
  for (const char* kind : {"series", "events", "checkin", "config", "config-report", "profile"})
    EXPECT_EQ(standin_->Count(kind), 1) << kind;

  // The calls were made one after another, so the lines stand in the same order; lines[3] is the
  // config read.
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_THAT(lines[0], AllOf(HasSubstr("POST /api/v2/metrics/series -> 200"),
                              HasSubstr("2 hosts, 2 series, 3 points"), HasSubstr("gzip")));
  EXPECT_THAT(lines[1], HasSubstr("info \"Agent Startup\": starting"));
  EXPECT_THAT(lines[2], HasSubstr("host 42 agent plx-aggregator version 1.2.3: sender=OK"));
  EXPECT_THAT(lines[4], HasSubstr("1 option"));
  // The three bytes of "abc" make four base64 characters; the line gives the encoded length.
  EXPECT_THAT(lines[5], HasSubstr("heap, 4 base64 characters"));
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr(kToken)));
  // The client saw no unexpected payloads: success answers without bodies, except where
  // one was asked for.
  api::ApiResult unknown = client_->makeRequest("GET", "/nothing", {}, {}, {});
  EXPECT_EQ(unknown.response->status_code, 404);
}

TEST_F(StandInTest, StoresReceivedSeriesAsJsonLines) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "plx-standin-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  Options o;
  o.store_dir = dir + "/received";
  Start(o);
  ASSERT_TRUE(client_->Metrics.AddSeriesCompressed(Sample()).ok());
  // The second request carries host 7 alone, packed beforehand, and goes through the overload that
  // takes compressed bytes; its record must be appended after those of the first request.
  auto packed = client_->Metrics.GetSeriesCompressed({Sample()[0]});
  ASSERT_TRUE(client_->Metrics.AddSeriesCompressed(packed.value()).ok());
  std::ifstream in(o.store_dir + "/series.jsonl");
  std::vector<std::string> stored;
  for (std::string line; std::getline(in, line);) stored.push_back(line);
  std::string host7 = payload::EncodePayloadJson({Sample()[0]}).value();
  std::string host8 = payload::EncodePayloadJson({Sample()[1]}).value();
  // EncodePayloadJson writes an array of hosts. Without its outer brackets, the array of one host
  // is just that host's record, which is what a line of the file holds: host 7, host 8, then host
  // 7 again.
  auto inner = [](const std::string& a) { return a.substr(1, a.size() - 2); };
  EXPECT_EQ(stored, (std::vector<std::string>{inner(host7), inner(host8), inner(host7)}));
  std::filesystem::remove_all(dir);
}

TEST_F(StandInTest, StoresReceivedProfilesByteForByte) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "plx-standin-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  Options o;
  o.store_dir = dir + "/received";
  Start(o);
  // The lengths 4, 2, 3 and 0 cover base64 endings with two, one and no padding characters and the
  // empty profile. The first needs its explicit length because it contains a zero byte, where a
  // plain C string would end.
  const std::string profiles[] = {std::string("\x1f\x8b\x00\xff", 4), "ab", "abc", ""};
  for (const std::string& p : profiles)
    ASSERT_TRUE(client_->Agents.SendProfile(42, "plx-aggregator", "block", p).ok());
  for (size_t i = 0; i < std::size(profiles); ++i) {
    // Stored profiles are numbered from 1 in the order they arrive, hence i + 1.
    std::ifstream in(o.store_dir + "/profiles/block-" + std::to_string(i + 1) + ".pb.gz",
                     std::ios::binary);
    ASSERT_TRUE(in) << i;
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, profiles[i]) << i;
  }
  // A type that is not a plain word names no file.
  api::ApiResult bad = client_->Agents.SendProfile(42, "plx-aggregator", "..", "abc");
  EXPECT_FALSE(bad.ok());
  std::filesystem::remove_all(dir);
}

TEST_F(StandInTest, FailsEndpointsAsTold) {
  // The size limit of 300 bytes applies next to the two forced failures; events match neither
  // pattern, so they are judged by their size alone.
  auto options = ParseArgs({"--fail", "/metrics/series=503", "--fail",
                            "/hosts/*/agents/*/checkin=500", "--max-body", "300"});
  ASSERT_TRUE(options.ok()) << options.error().message();
  Start(options.value());
  api::ApiResult r = client_->Metrics.AddSeriesCompressed(Sample());
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->status_code, 503);
  EXPECT_THAT(r.error.message(), HasSubstr("HTTP Status Code: 503 Service Unavailable [sending"));
  r = client_->Agents.CheckIn(1, "a", 1, "v", 1, "s", 1, {});
  EXPECT_EQ(r.response->status_code, 500);
  api::Event small;
  EXPECT_TRUE(client_->Events.Create(small).ok());  // its gzip body is under 300 bytes
  api::Event large;
  // The fixed seed makes the text the same in every run, and the unsigned arithmetic wraps by
  // definition. A hex digit carries 4 bits, so 600 of them still need about 300 bytes when packed;
  // the gzip frame and the JSON around them bring the body over the limit.
  uint32_t x = 12345;
  for (int i = 0; i < 600; ++i) {  // hardly compressible text
    x = x * 1103515245u + 12345u;
    large.Message += "0123456789abcdef"[(x >> 16) & 15];
  }
  r = client_->Events.Create(large);
  EXPECT_EQ(r.response->status_code, 413);
  EXPECT_THAT(r.error.message(), HasSubstr("413 Payload Too Large"));
}

TEST_F(StandInTest, BodiesAreBoundedWhileTheyAreInflated) {
  auto options = ParseArgs({"--max-body", "4096"});
  ASSERT_TRUE(options.ok()) << options.error().message();
  Start(options.value());
  // A mebibyte of blanks packs into about a kilobyte: under the limit on the wire only.
  std::string bomb = compress::Gzip(std::string(1 << 20, ' '), 9).value();
  ASSERT_LT(bomb.size(), 4096u);
  // A string argument is taken as already compressed, so the packed blanks go out as they are.
  api::ApiResult r = client_->Metrics.AddSeriesCompressed(bomb);
  ASSERT_TRUE(r.response.has_value()) << r.error.message();
  EXPECT_EQ(r.response->status_code, 413);
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_THAT(Lines()[0], AllOf(HasSubstr("POST /api/v2/metrics/series -> 413"),
                                HasSubstr("body inflating past 4096 bytes refused")));
  // A body within the limit after inflating is still served.
  EXPECT_TRUE(client_->Metrics.AddSeriesCompressed(Sample()).ok());
  // The refused body did not count as a received series; only the one served afterwards did.
  EXPECT_EQ(standin_->Count("series"), 1);
}

TEST_F(StandInTest, MalformedRecordsGetAnAnswerAndALine) {
  Start(Options{});
  struct Case {
    const char* method;
    const char* path;
    nlohmann::ordered_json body;
    const char* line;
  };
  // The first four bodies are valid JSON with a field of the wrong type, and each gets a 400. The
  // last shows that a config report is answered with 200 even when "Elems" is a number.
  const Case cases[] = {
      {"POST", "/hosts/1/agents/a/checkin", {{"tasks", {1, 2}}}, "-> 400 bad checkin JSON"},
      {"POST", "/hosts/1/agents/a/checkin", {{"version", 5}}, "-> 400 bad checkin JSON"},
      {"POST", "/hosts/1/agents/a/checkin", {{"tasks", 7}}, "-> 400 bad checkin JSON"},
      {"POST", "/events", {{"level", false}}, "-> 400 bad events JSON"},
      {"PUT", "/hosts/1/agents/a/config/current", {{"Elems", 3}}, "-> 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    size_t before = Lines().size();
    api::ApiResult r = client_->makeRequest(c.method, c.path, {}, c.body, {});
    ASSERT_TRUE(r.response.has_value()) << r.error.message();
    auto lines = Lines();
    // One request must add exactly one line, whether it was served or refused.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_THAT(lines.back(), HasSubstr(c.line));
  }
  // A deeply nested body is refused as malformed, with its line.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  api::Stream body = api::Stream::FromBytes(deep, "application/json", "", true);
  api::ApiResult r = client_->makeRequest("POST", "/events", {}, body, {});
  ASSERT_TRUE(r.response.has_value()) << r.error.message();
  EXPECT_EQ(r.response->status_code, 400);
  EXPECT_THAT(Lines().back(), HasSubstr("-> 400 bad event JSON"));
}

TEST_F(StandInTest, DelaysMakeTheClientTimeOutAndStopCutsThemShort) {
  auto options = ParseArgs({"--delay", "/metrics/series=70s"});
  ASSERT_TRUE(options.ok());
  Start(options.value());
  // Far below the 70 s delay, so the client gives up while the server is still holding the answer
  // back.
  client_->SetTimeout(200ms);
  auto t0 = std::chrono::steady_clock::now();
  api::ApiResult r = client_->Metrics.AddSeriesCompressed(Sample());
  EXPECT_THAT(r.error.message(), HasSubstr("timed out"));
  // Other endpoints answer meanwhile (with a time-out that a slowed-down sanitizer run
  // also meets).
  client_->SetTimeout(10s);
  api::Event other;
  EXPECT_TRUE(client_->Events.Create(other).ok());
  http::SetTransport(http::TransportSettings{});  // close the kept-alive connections
  standin_->Stop();
  // The bound covers the whole test since t0. A Stop that waited for the delay to run out would
  // take about 70 s and miss it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_THAT(Lines(), Contains(HasSubstr("(delay cut short)")));
}

}  // namespace
}  // namespace plx::standin
