/*
 * Sends real HTTP requests from the API client to a loopback server and checks what arrived:
 * method, path, headers and the body as inflated by the server. Nearly all fixture tests call
 * Start, which registers one logging handler, starts the server and points the base URL at it;
 * they then make a client call and read the logged request through Last. Base URL and transport
 * are set through free functions and not on a client, so they carry over between tests unless set
 * again. The TLS test builds its own server because the certificate files must be given at
 * construction.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.h"
#include "compress/gzip.h"
#include "http/testing/loopback_server.h"
#include "http/transport.h"
#include "payload/json_writer.h"

namespace plx::api {
namespace {

using plx::testing::LoopbackServer;
using plx::testing::RequestLog;
using ::testing::HasSubstr;

// Host 8 has no series and 1e-7 needs an exponent, so comparisons on this sample also cover an
// empty list and the short number form.
payload::Payload SamplePayload() {
  return {{7, {{"a.b", 1700000040, {{0, 1.5}, {1, 2}}}, {"c", 1700000040, {{59, 1e-7}}}}}, {8, {}}};
}

// Starts a loopback API that answers every request with `answer` and logs it.
void Serve(LoopbackServer& server, RequestLog& log, std::string answer = "") {
  // The answer is captured by copy because the parameter is gone once Serve returns. The log is
  // held by reference, so it must outlive the serving of requests.
  auto handler = [&log, answer](const httplib::Request& req, httplib::Response& res) {
    log.Add(req);
    // With no answer given the response has no body, and httplib reports status 200 for it.
    if (!answer.empty()) res.set_content(answer, "application/json");
  };
  server.http().Get(R"(/.*)", handler);
  server.http().Post(R"(/.*)", handler);
  server.http().Put(R"(/.*)", handler);
}

class EndpointsTest : public ::testing::Test {
 protected:
  // Must run before the first request of a test. If the server does not start, ASSERT_GT returns
  // from Start only: the base URL keeps its earlier value and the calling test continues.
  void Start(std::string answer = "") {
    Serve(server_, log_, std::move(answer));
    ASSERT_GT(server_.Start(), 0);
    SetBaseURL(server_.Url() + "/api");
  }
  void TearDown() override {
    http::SetTransport(http::TransportSettings{});
    // Stopping here matters because log_ is declared after server_ and so is destroyed first,
    // while the handlers still hold a reference to it.
    server_.Stop();
  }
  // Needs at least one logged request, since back() on an empty list is undefined.
  plx::testing::SeenRequest Last() { return log_.All().back(); }

  LoopbackServer server_;
  RequestLog log_;
  // Built before Start sets the base URL, so the tests rely on the client picking up the URL after
  // its construction.
  std::shared_ptr<Client> client_ = NewClient("t0ken");
};

TEST_F(EndpointsTest, CheckInPostsTheStatusRecord) {
  Start();
  ApiResult r =
      client_->Agents.CheckIn(42, "plx-aggregator", 123, "1.2.3", 100, "abc", 200,
                              {{"sender", "OK", "", 150}, {"accum", "Warn", "late", 160}});
  ASSERT_TRUE(r.ok()) << r.error.message();
  auto s = Last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/api/v2/hosts/42/agents/plx-aggregator/checkin");
  EXPECT_EQ(s.Header("Content-Encoding"), "gzip");
  // The header says gzip yet the body compares as plain JSON, because httplib inflates it before
  // calling the handler.
  EXPECT_EQ(s.body, R"({"pid":123,"version":"1.2.3","started":100,"sha":"abc","ts":200,"tasks":[)"
                    R"({"name":"sender","status":"OK","event":"","ts":150},)"
                    R"({"name":"accum","status":"Warn","event":"late","ts":160}]})");
}

TEST_F(EndpointsTest, GetConfigSendsAnEmptyObjectAndDecodesTheAnswer) {
  Start(R"({"api-uri":"https://example.invalid/api","flush-interval":5})");
  ConfigResult got = client_->Agents.GetConfig(42, "plx-aggregator");
  ASSERT_TRUE(got.result.ok()) << got.result.error.message();
  EXPECT_EQ(got.config.at("api-uri"), "https://example.invalid/api");
  // Values keep their JSON type in the table: this one compares as a number, the one above as a
  // string.
  EXPECT_EQ(got.config.at("flush-interval"), 5);
  auto s = Last();
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.path, "/api/v2/hosts/42/agents/plx-aggregator/config");
  // The loopback server does not hand GET bodies to handlers; what went is the gzip of "{}".
  EXPECT_EQ(s.Header("Content-Encoding"), "gzip");
  // Equal sizes are expected because the same input at the same level gives the same gzip bytes.
  // The client's level is untouched here, so it has to match -1.
  EXPECT_EQ(s.Header("Content-Length"), std::to_string(compress::Gzip("{}", -1).value().size()));
  // The body of the GET left the kept-alive connection clean for the next request.
  ASSERT_TRUE(client_->Agents.GetConfig(42, "plx-aggregator").result.ok());
}

TEST_F(EndpointsTest, NullConfigurationAnswerIsAnEmptyTable) {
  Start("null");
  ConfigResult got = client_->Agents.GetConfig(42, "plx-aggregator");
  ASSERT_TRUE(got.result.ok()) << got.result.error.message();
  EXPECT_TRUE(got.config.empty());
  // The answer to the PUT is "null" as well, and it must count as success there too.
  ApiResult r = client_->Agents.ReportConfig(42, "plx-aggregator", {{"k", {"v", "", false}}});
  EXPECT_TRUE(r.ok()) << r.error.message();
}

TEST_F(EndpointsTest, DeeplyNestedConfigurationAnswerIsAnErrorNotACrash) {
  // About 200 KB of nesting: far past any real answer, and past what a recursive walk of
  // the decoded value can take on a thread's stack.
  constexpr size_t kLevels = 100000;
  Start(std::string(kLevels, '[') + std::string(kLevels, ']'));
  ConfigResult got = client_->Agents.GetConfig(42, "plx-aggregator");
  EXPECT_THAT(got.result.error.message(), HasSubstr("nesting deeper than"));
  EXPECT_TRUE(got.config.empty());
  // ReportConfig returns no table but still decodes the answer, so the depth limit has to hold on
  // this path as well.
  ApiResult r = client_->Agents.ReportConfig(42, "plx-aggregator", {});
  EXPECT_THAT(r.error.message(), HasSubstr("nesting deeper than"));
}

TEST_F(EndpointsTest, InvalidUtf8InRequestTextIsSentAsReplacementCharacters) {
  Start("{}");
  ApiResult r =
      client_->Agents.ReportConfig(42, "plx-aggregator", {{"name", {"caf\xe9", "cfgfile", false}}});
  ASSERT_TRUE(r.ok()) << r.error.message();
  // The raw string holds the six characters of the escape, so the body carries plain ASCII and not
  // the three bytes of U+FFFD. The lone byte e9 opens a sequence that never finishes and becomes
  // one replacement.
  EXPECT_EQ(Last().body, R"({"Elems":{"name":{"value":"caf\ufffd","source":"cfgfile"}}})");
  r = client_->Agents.CheckIn(42, "plx-aggregator", 1, "1.0", 2, "abc", 3,
                              {{"sender", "Warn", "bad \xff\xfe byte", 4}});
  ASSERT_TRUE(r.ok()) << r.error.message();
  // Parsing turns the escapes back into characters: two bad bytes, ff and fe, give two
  // replacements, not one for the pair.
  EXPECT_EQ(nlohmann::json::parse(Last().body)["tasks"][0]["event"],
            "bad \xef\xbf\xbd\xef\xbf\xbd byte");
}

TEST_F(EndpointsTest, EventNumbersTravelInTheShortestForm) {
  Start();
  Event e;
  e.Type = "t";
  e.Duration = 0;
  e.Score = 1e15;
  ASSERT_TRUE(client_->Events.Create(e).ok());
  // The comma in the pattern pins the end of the number, so 0.0 would not match. The same holds
  // for the patterns below.
  EXPECT_THAT(Last().body, HasSubstr(R"("duration":0,)"));
  EXPECT_THAT(Last().body, HasSubstr(R"("score":1000000000000000,)"));
  // These two values sit on either side of the switch in notation: 0.000001 is still written
  // plainly, while 1e-7 takes an exponent.
  e.Duration = 1e-7;
  e.Score = 0.000001;
  ASSERT_TRUE(client_->Events.Create(e).ok());
  EXPECT_THAT(Last().body, HasSubstr(R"("duration":1e-7,)"));
  EXPECT_THAT(Last().body, HasSubstr(R"("score":0.000001,)"));
}

TEST_F(EndpointsTest, ReportConfigPutsMaskedElements) {
  Start("{}");
  ApiResult r = client_->Agents.ReportConfig(42, "plx-aggregator",
                                             {{"secret-key", {"s3cr3t", "environ", true}},
                                              {"secret-empty", {"", "cmdline", false}},
                                              {"key", {"visible", "cfgfile", false}}});
  ASSERT_TRUE(r.ok()) << r.error.message();
  auto s = Last();
  EXPECT_EQ(s.method, "PUT");
  EXPECT_EQ(s.path, "/api/v2/hosts/42/agents/plx-aggregator/config/current");
  EXPECT_EQ(s.query, "version=1");
  // Elements come out sorted by name, not in the order passed. The empty secret stays empty
  // instead of being masked, which shows that it was never set, and "sensitive" appears only when
  // true.
  EXPECT_EQ(s.body, R"({"Elems":{"key":{"value":"visible","source":"cfgfile"},)"
                    R"("secret-empty":{"value":"","source":"cmdline"},)"
                    R"("secret-key":{"value":"secret","source":"environ","sensitive":true}}})");
  EXPECT_EQ(s.body.find("s3cr3t"), std::string::npos);
}

TEST_F(EndpointsTest, SendProfilePostsTheBytesAsABase64String) {
  Start();
  // The length 4 is passed explicitly because the first byte is NUL, which would otherwise end the
  // string at once.
  ApiResult r =
      client_->Agents.SendProfile(42, "plx-aggregator", "heap", std::string("\x00\x01\x02\xff", 4));
  ASSERT_TRUE(r.ok()) << r.error.message();
  auto s = Last();
  EXPECT_EQ(s.path, "/api/v2/hosts/42/agents/plx-aggregator/profiles/heap");
  // The whole body is one JSON string. Bytes 00 01 02 encode to AAEC, and the remaining ff becomes
  // /w with two padding signs.
  EXPECT_EQ(s.body, R"("AAEC/w==")");
}

TEST_F(EndpointsTest, CreateEventFillsAnEmptyGroup) {
  Start();
  Event e;
  e.Type = "Agent Startup";
  ASSERT_TRUE(client_->Events.Create(e).ok());
  // Create writes the default group into the caller's event, not just into the request, so the
  // argument is changed by the call.
  EXPECT_EQ(e.Group, "system");
  EXPECT_EQ(nlohmann::json::parse(Last().body)["group"], "system");
  EXPECT_EQ(Last().path, "/api/v2/events");
  e.Group = "custom";
  ASSERT_TRUE(client_->Events.Create(e).ok());
  EXPECT_EQ(nlohmann::json::parse(Last().body)["group"], "custom");
}

TEST_F(EndpointsTest, CompressedSeriesTravelUnchangedAndAreCounted) {
  Start();
  auto packed = client_->Metrics.GetSeriesCompressed(SamplePayload());
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  std::string bytes = packed.value();
  ApiResult r = client_->Metrics.AddSeriesCompressed(bytes);
  ASSERT_TRUE(r.ok()) << r.error.message();
  auto s = Last();
  EXPECT_EQ(s.path, "/api/v2/metrics/series");
  EXPECT_EQ(s.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(s.Header("Content-Type"), "application/json");
  EXPECT_EQ(s.Header("Content-Length"), std::to_string(bytes.size()));
  // Inflated once by the server, the body is the payload JSON: not compressed twice.
  EXPECT_EQ(s.body, payload::EncodePayloadJson(SamplePayload()).value());
  // The counter holds the compressed size as sent, not the length of the JSON.
  EXPECT_EQ(client_->GetStats().per_endpoint["metrics"], bytes.size());
}

TEST_F(EndpointsTest, SeriesRecordsAreEncodedAndCompressedByTheClient) {
  Start();
  client_->SetCompressionLevel(9);
  ApiResult r = client_->Metrics.AddSeriesCompressed(SamplePayload());
  ASSERT_TRUE(r.ok()) << r.error.message();
  auto s = Last();
  EXPECT_EQ(s.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(s.body, payload::EncodePayloadJson(SamplePayload()).value());
  // The packed size is not known to the caller with this overload, so the counter is checked
  // against the length the server saw.
  EXPECT_EQ(std::to_string(client_->GetStats().per_endpoint["metrics"]),
            s.Header("Content-Length"));
}

TEST_F(EndpointsTest, SeriesPackingIsBoundToTheClientLevelAndInvertible) {
  auto p = SamplePayload();
  auto packed = client_->Metrics.GetSeriesCompressed(p);
  ASSERT_TRUE(packed.ok());
  auto back = client_->Metrics.UncompressSeries(packed.value());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), p);
  EXPECT_FALSE(client_->Metrics.UncompressSeries("not gzip").ok());
  // Level 10 lies outside zlib's range, which ends at 9. The error shows up when something is
  // packed, in both calls below.
  client_->SetCompressionLevel(10);
  EXPECT_EQ(client_->Metrics.GetSeriesCompressed(p).error().message(),
            "gzip: invalid compression level: 10");
  ApiResult r = client_->Metrics.AddSeriesCompressed(p);
  EXPECT_EQ(r.error.message(), "gzip: invalid compression level: 10");
  // Packing alone is not a request, and the failed AddSeriesCompressed gave up before sending, so
  // the count stays at zero without a server running.
  EXPECT_EQ(client_->GetStats().requests, 0u);
}

TEST(TlsEndpointsTest, CheckInOverHttpsTrustedThroughTheTransport) {
  auto cert = plx::testing::MakeTestCert();
  ASSERT_TRUE(cert.ok()) << cert.error().message();
  {
    LoopbackServer server(cert.value().cert_file, cert.value().key_file);
    RequestLog log;
    Serve(server, log);
    ASSERT_GT(server.Start(), 0);
    SetBaseURL(server.Url() + "/api");
    auto client = NewClient("tls-token");

    // The transport does not know the test certificate yet, so the handshake has to fail. The
    // error must name the certificate problem without leaking the token.
    ApiResult untrusted = client->Agents.CheckIn(1, "a", 2, "v", 3, "s", 4, {});
    EXPECT_THAT(untrusted.error.message(), HasSubstr("certificate"));
    EXPECT_THAT(untrusted.error.message(), ::testing::Not(HasSubstr("tls-token")));

    http::TransportSettings trust;
    // The server's own certificate serves as the CA file, which is enough for the client to accept
    // it.
    trust.ca_file = cert.value().cert_file;
    http::SetTransport(trust);
    ApiResult r = client->Agents.CheckIn(1, "a", 2, "v", 3, "s", 4, {{"t", "OK", "", 5}});
    ASSERT_TRUE(r.ok()) << r.error.message();
    auto seen = log.All();
    // One entry, not two: the refused attempt never got as far as a handler.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tls-token");
    EXPECT_EQ(seen[0].Header("Content-Encoding"), "gzip");
    EXPECT_EQ(seen[0].body, R"({"pid":2,"version":"v","started":3,"sha":"s","ts":4,)"
                            R"("tasks":[{"name":"t","status":"OK","event":"","ts":5}]})");
    http::SetTransport(http::TransportSettings{});
  }
  // Runs after the inner block so that the server using these files is already gone.
  plx::testing::RemoveTestCert(cert.value());
}

}  // namespace
}  // namespace plx::api
