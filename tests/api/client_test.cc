/*
 * Drives the API client against a loopback HTTP server and checks both what went over the wire and
 * what the caller gets back. SetUp registers the handlers, starts the server, sets the package's
 * base URL and makes a client with a capturing logger. A test sets the answer for a path with
 * Answer, calls makeRequest, and then looks at the ApiResult, the request log, the client's
 * statistics and the captured log lines. The base URL, the transport and the package statistics
 * are shared by the whole process, so the fixture sets the first two anew around each test and the
 * statistics are compared as differences.
 */
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "api/decode_into.h"
#include "compress/gzip.h"
#include "http/testing/loopback_server.h"
#include "http/transport.h"
#include "support/capture_logger.h"

namespace plx::api {
namespace {

using plx::testing::LoopbackServer;
using plx::testing::RequestLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Distinct enough to be searched for: ExpectNoToken looks for it in error texts and log lines.
constexpr char kToken[] = "tok-7f3a9c-secret";

// A loopback API: every request is logged; the answer for a path can be set per test.
class ClientTest : public ::testing::Test {
 protected:
  // An aggregate, so a test can write just the leading fields, as in {404, body}. The handler
  // looks at generated first, then chunked, then body; with none of them set the answer is empty.
  struct Reply {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    // Sends the body without declaring its length, which is how an empty body can arrive
    // unannounced.
    bool chunked = false;
    // When above 0: a body of this many 'x' bytes, made piece by piece as it is sent.
    int64_t generated = 0;
  };

  void SetUp() override {
    // Serves all paths but /slow. The request is logged before anything else, and the reply is
    // copied under the lock so that the answer is built without holding it. A path with no entry
    // in answers_ gets a 200 without a body.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      log_.Add(req);
      Reply a;
      {
        std::lock_guard lk(mu_);
        auto it = answers_.find(req.path);
        if (it != answers_.end()) a = it->second;
      }
      res.status = a.status;
      // The target is a path of this same server, so a client that followed the redirect would
      // leave a second entry in the request log.
      if (a.status == 301) res.set_header("Location", "/api/v2/elsewhere");
      if (a.generated > 0) {
        // The server asks again with the length still to send until the declared size is reached.
        // Each call writes at most one shared 64 KiB piece, so a body of over 64 MiB never sits in
        // memory here, and min keeps the last piece from running past the end.
        res.set_content_provider(static_cast<size_t>(a.generated), a.type,
                                 [](size_t, size_t length, httplib::DataSink& sink) {
                                   static const std::string piece(64 << 10, 'x');
                                   return sink.write(piece.data(), std::min(length, piece.size()));
                                 });
      } else if (a.chunked) {
        // The provider runs after this handler has returned and the local reply is gone, so it
        // captures its own copy of the body.
        std::string body = a.body;
        res.set_chunked_content_provider(a.type, [body](size_t, httplib::DataSink& sink) {
          if (!body.empty()) sink.write(body.data(), body.size());
          sink.done();
          return true;
        });
      } else if (!a.body.empty()) {
        res.set_content(a.body, a.type);
      }
    };
    // Registered before the catch-all pattern because the first handler that matches wins. It
    // waits for the gate, at most 5 s so that a failing test cannot hang, and leaves no entry in
    // log_.
    server_.http().Get("/api/v2/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate_.wait_for(std::chrono::seconds(5));
      res.set_content("{}", "application/json");
    });
    const char* kAny = R"(/.*)";
    server_.http().Get(kAny, handler);
    server_.http().Post(kAny, handler);
    server_.http().Put(kAny, handler);
    server_.http().Delete(kAny, handler);
    // Start yields the port, so the handlers must be in place before it and the URL can be built
    // only after it.
    ASSERT_GT(server_.Start(), 0);
    SetBaseURL(server_.Url() + "/api");
    client_ = NewClient(kToken);
    client_->SetLogger(&logger_);
  }
  void TearDown() override {
    client_->SetLogger(nullptr);  // the package keeps its clients; the logger goes now
    // Opens the gate, so that a /slow handler still waiting returns at once and does not hold up
    // the server's stop.
    release_.set_value();
    http::SetTransport(http::TransportSettings{});  // drop kept-alive connections
    server_.Stop();
  }

  // Takes the lock because handlers read answers_ on server threads. A later call for the same
  // path replaces the earlier reply.
  void Answer(const std::string& path, Reply a) {
    std::lock_guard lk(mu_);
    answers_[path] = std::move(a);
  }

  // Every error and warning text the test produced must keep the token to itself.
  void ExpectNoToken(const ApiResult& r) {
    EXPECT_THAT(r.error.message(), Not(HasSubstr(kToken)));
    for (const auto& l : logger_.Lines()) EXPECT_THAT(l, Not(HasSubstr(kToken)));
  }

  // Must be declared before gate_, whose initializer takes its future from it.
  std::promise<void> release_;
  std::shared_future<void> gate_ = release_.get_future().share();
  // Declared before log_, mu_ and answers_ and therefore destroyed after them, though its handlers
  // use all three. TearDown must have stopped it by then.
  LoopbackServer server_;
  RequestLog log_;
  std::mutex mu_;
  std::map<std::string, Reply> answers_;
  std::shared_ptr<Client> client_;
  test_support::CaptureLogger logger_;
};

TEST_F(ClientTest, JsonBodyIsSentGzippedWithTheDefaultHeaders) {
  // The ordered type keeps "b" ahead of "a"; the body check below relies on the client keeping
  // that order too.
  nlohmann::ordered_json body = {{"b", 1}, {"a", "x"}};
  ApiResult r = client_->makeRequest("POST", "/events", {}, body, {});
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(r.response->status_code, 200);
  EXPECT_EQ(r.response->status, "200 OK");
  auto seen = log_.All();
  ASSERT_EQ(seen.size(), 1u);
  const auto& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/api/v2/events");
  EXPECT_EQ(s.Header("Accept"), "application/json");
  EXPECT_EQ(s.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(s.Header("Pragma"), "no-cache");
  EXPECT_EQ(s.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(s.Header("User-Agent"), "plexamor-api-client/v0.2.4");
  EXPECT_EQ(s.Header("Content-Type"), "application/json");
  EXPECT_EQ(s.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(s.body, R"({"b":1,"a":"x"})");  // the server inflated it once
  // The bytes counted are the compressed bytes that went over the wire.
  Stats st = client_->GetStats();
  EXPECT_EQ(st.requests, 1u);
  // The compressed size is not written down in the test; the counters are compared with the length
  // the server was told.
  EXPECT_EQ(std::to_string(st.bytes), s.Header("Content-Length"));
  EXPECT_EQ(std::to_string(st.per_endpoint["events"]), s.Header("Content-Length"));
  EXPECT_THAT(logger_.Lines(), IsEmpty());
}

TEST_F(ClientTest, UrlIsBaseVersionPathAndSortedQuery) {
  struct Case {
    std::string path;
    Query query;
    std::string want_path;
    std::string want_query;
  };
  // Keys come out sorted whatever order they were given in. In the third case the space becomes
  // "+", "&" becomes %26, "/" becomes %2F, and "é" becomes its two UTF-8 bytes, %C3%A9. The last
  // case carries its query inside the path, and it must arrive as a query all the same.
  const Case cases[] = {
      {"/hosts", {}, "/api/v2/hosts", ""},
      {"/hosts", {{"b", "2"}, {"a", "1"}}, "/api/v2/hosts", "a=1&b=2"},
      {"/q", {{"name", "x y&z/é"}}, "/api/v2/q", "name=x+y%26z%2F%C3%A9"},
      {"/hosts/1/agents/a/config/current?version=1",
       {},
       "/api/v2/hosts/1/agents/a/config/current",
       "version=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ApiResult r = client_->makeRequest("GET", c.path, c.query, {}, {});
    ASSERT_TRUE(r.ok()) << r.error.message();
    auto seen = log_.All();
    EXPECT_EQ(seen.back().path, c.want_path);
    EXPECT_EQ(seen.back().query, c.want_query);
    // The URL in the response has a "?" exactly when there is a query, so an empty query leaves no
    // dangling mark.
    EXPECT_EQ(r.response->request_url.find('?') == std::string::npos, c.want_query.empty());
  }
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "1"}}), "?a=1&b=2");
}

TEST_F(ClientTest, StatusAbove299IsAnErrorAndTheResponseComesWithIt) {
  Answer("/api/v2/missing", {404, R"({"error":"no such thing"})"});
  nlohmann::ordered_json body = {{"k", "v"}};
  nlohmann::json decoded;
  ApiResult r = client_->makeRequest("POST", "/missing", {}, body, DecodeInto(decoded));
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->status_code, 404);
  // The error text names the compressed size of the request body, so the expected number is taken
  // from what the server saw.
  std::string sent = log_.All().back().Header("Content-Length");
  EXPECT_EQ(r.error.message(), "HTTP Status Code: 404 Not Found [sending " + sent + " bytes]");
  // The body is still decoded into the target after a status error.
  EXPECT_EQ(decoded["error"], "no such thing");
  EXPECT_THAT(logger_.Lines(), IsEmpty());  // an error answer is no unexpected payload

  Answer("/api/v2/down", {503, ""});
  r = client_->makeRequest("GET", "/down", {}, {}, {});
  EXPECT_EQ(r.error.message(), "HTTP Status Code: 503 Service Unavailable [sending 0 bytes]");
  ExpectNoToken(r);
}

// An error answer says what went wrong by its status, however long its body: one over
// the limit of a kept answer is drained and the status error stands, and no target is
// handed a part of it. A successful answer over the limit still fails for its size.
TEST_F(ClientTest, AnErrorStatusWinsOverTheBodyLimit) {
  // The limit is 67108864 bytes, as the expected message says; 65536 more make a body of 67174400
  // bytes, over it by one 64 KiB piece.
  const int64_t over = static_cast<int64_t>(http::kDefaultMaxBody) + (64 << 10);
  Answer("/api/v2/broken", {500, "", "application/json", false, over});
  Answer("/api/v2/huge", {200, "", "application/json", false, over});
  // Leaves a slow run enough time to move more than 64 MiB, so that the size and not the clock
  // decides the outcome.
  client_->SetTimeout(std::chrono::minutes(2));
  struct Case {
    const char* name;
    std::string path;
    bool writer;  // a StreamWriter target; otherwise JSON
    std::string want;
  } cases[] = {
      {"500, JSON target", "/broken", false,
       "HTTP Status Code: 500 Internal Server Error [sending 0 bytes]"},
      {"500, stream writer", "/broken", true,
       "HTTP Status Code: 500 Internal Server Error [sending 0 bytes]"},
      {"200, JSON target", "/huge", false,
       "GET " + server_.Url() + "/api/v2/huge: answer body larger than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counts bytes for the stream writer and calls for the JSON target. Either way it must stay 0:
    // no target may see a part of an oversized body.
    int64_t handed = 0;
    Out out;
    if (c.writer) {
      out = StreamWriter{[&](std::string_view chunk) {
                           handed += static_cast<int64_t>(chunk.size());
                           return core::Error();
                         },
                         "", ""};
    } else {
      out = JsonTarget([&](const nlohmann::json&) {
        ++handed;
        return core::Error();
      });
    }
    ApiResult r = client_->makeRequest("GET", c.path, {}, {}, out);
    EXPECT_EQ(r.error.message(), c.want);
    // The response is there in all three cases, even where a 200 failed for its size.
    ASSERT_TRUE(r.response.has_value());
    EXPECT_EQ(handed, 0);
  }
  EXPECT_THAT(logger_.Lines(), IsEmpty());
}

TEST_F(ClientTest, RedirectsAreRefused) {
  Answer("/api/v2/moved", {301, ""});
  ApiResult r = client_->makeRequest("GET", "/moved", {}, {}, {});
  EXPECT_THAT(r.error.message(), HasSubstr("api-client does not follow HTTP redirects"));
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->status_code, 301);
  EXPECT_EQ(log_.Size(), 1u);  // nothing went to /elsewhere
}

TEST_F(ClientTest, TotalTimeOutEndsTheCallAndIsCounted) {
  // The handler holds its answer for up to 5 s. Since the call must return within 3 s, it can only
  // have been ended by this limit and not by the gate.
  client_->SetTimeout(std::chrono::milliseconds(150));
  auto start = std::chrono::steady_clock::now();
  ApiResult r = client_->makeRequest("GET", "/slow", {}, {}, {});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(r.error.message(), HasSubstr("timed out"));
  EXPECT_THAT(r.error.message(), HasSubstr("i/o timeout"));  // what the sender watches for
  EXPECT_FALSE(r.response.has_value());
  EXPECT_LT(took, std::chrono::seconds(3));
  // The request went out before the time ran out, so it counts although no response came back.
  EXPECT_EQ(client_->GetStats().requests, 1u);
  ExpectNoToken(r);
}

TEST_F(ClientTest, UnexpectedPayloadIsReportedWithItsSizeAndFirst50Bytes) {
  std::string body(120, 'x');
  // The eight replacement bytes are a, b, a control byte, a quote, c, a backslash, a newline and
  // 0xff, so the body stays at 120 bytes.
  body.replace(0, 8, "ab\x01\"c\\\n\xff");
  Answer("/api/v2/events", {200, body, "text/plain"});
  ApiResult r = client_->makeRequest("POST", "/events", {}, nlohmann::ordered_json::object(), {});
  ASSERT_TRUE(r.ok()) << r.error.message();
  // Bytes that cannot be printed become dots, while the quote and the backslash are escaped. The
  // cut is made at 50 bytes of the body, before escaping: the 8 replaced bytes and 42 of the x's.
  std::string shown = "ab.\\\"c\\\\.." + std::string(42, 'x');
  EXPECT_THAT(logger_.Lines(),
              ElementsAre("POST /events unexpected payload[120] \"" + shown + "\""));

  // Not when the caller takes the body, and not without a logger.
  nlohmann::json ignored;
  Answer("/api/v2/events", {200, R"({"ok":true})"});
  r = client_->makeRequest("POST", "/events", {}, nlohmann::ordered_json::object(),
                           DecodeInto(ignored));
  ASSERT_TRUE(r.ok()) << r.error.message();
  client_->SetLogger(nullptr);
  r = client_->makeRequest("POST", "/events", {}, nlohmann::ordered_json::object(), {});
  ASSERT_TRUE(r.ok());
  // Still the one line from the first request: neither the decoded answer nor the call without a
  // logger added any.
  EXPECT_EQ(logger_.Lines().size(), 1u);
}

TEST_F(ClientTest, AnswersAreDecodedIntoTheTarget) {
  struct Case {
    const char* name;
    Reply answer;
    bool ok;
  };
  // Only the first JSON value counts, so data after it does no harm. An empty body is fine whether
  // its length of zero was declared or, as in the chunked case, was not. The failing cases cover
  // text that is no JSON, an array where a map is wanted, a cut-off object and 300 nested arrays.
  const Case cases[] = {
      {"object", {200, R"({"a":1,"b":"x"})"}, true},
      {"trailing data after the first value", {200, R"({"a":1} {"b":2})"}, true},
      {"not JSON", {200, "<html>"}, false},
      {"wrong shape", {200, "[1,2]"}, false},
      {"declared empty body", {200, ""}, true},
      {"undeclared empty body", {200, "", "application/json", true}, true},
      {"truncated", {200, R"({"a":)"}, false},
      {"null leaves the target empty", {200, "null"}, true},
      {"nested too deeply", {200, std::string(300, '[') + std::string(300, ']')}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer("/api/v2/config", c.answer);
    // Made anew for each case, so nothing decoded earlier can hide a target that was left
    // unfilled.
    std::map<std::string, nlohmann::json> got;
    ApiResult r = client_->makeRequest("GET", "/config", {}, {}, DecodeInto(got));
    EXPECT_EQ(r.ok(), c.ok) << r.error.message();
    // Just the two good objects fill the target, with "a" from the first value. For the rest it
    // must stay empty, which also rules out a partly filled map after a failed decode.
    if (c.ok && c.answer.body.starts_with("{")) {
      EXPECT_EQ(got["a"], 1);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  EXPECT_THAT(logger_.Lines(), IsEmpty());
}

TEST_F(ClientTest, StreamWriterTakesTheRawBodyAndChoosesAcceptHeaders) {
  // The body opens with the two bytes that mark gzip data, yet it must reach the writer as it is.
  // The length of 6 is given explicitly because these are raw bytes and not text.
  Answer("/api/v2/blob", {200, std::string("\x1f\x8b raw", 6), "application/octet-stream"});
  std::string got;
  // After the callback, which may be called several times and appends each chunk, come the values
  // for the Accept and Accept-Encoding headers. An error returned from it would report that the
  // chunk could not be taken.
  StreamWriter w{[&](std::string_view chunk) {
                   got.append(chunk);
                   return core::Error();
                 },
                 "application/octet-stream", "identity"};
  ApiResult r = client_->makeRequest("GET", "/blob", {}, {}, w);
  ASSERT_TRUE(r.ok()) << r.error.message();
  EXPECT_EQ(got, std::string("\x1f\x8b raw", 6));
  auto s = log_.All().back();
  EXPECT_EQ(s.Header("Accept"), "application/octet-stream");
  EXPECT_EQ(s.Header("Accept-Encoding"), "identity");
  EXPECT_THAT(logger_.Lines(), IsEmpty());
}

TEST_F(ClientTest, PassThroughStreamIsSentUnchangedWithItsLengthCountedAndClosedOnce) {
  int closes = 0;
  // The 10 is the declared length of the reader's content; it shows up as the Content-Length and
  // in the "events" counter. The last argument runs when the stream is closed, and closes counts
  // how often that happens.
  Stream s(std::make_shared<core::BytesReader>("0123456789"), "text/plain", "", false, 10,
           [&closes] { closes++; });
  ApiResult r = client_->makeRequest("POST", "/events", {}, s, {});
  ASSERT_TRUE(r.ok()) << r.error.message();
  s.Close();  // the caller's own close after the call does nothing more
  EXPECT_EQ(closes, 1);
  auto seen = log_.All().back();
  EXPECT_EQ(seen.body, "0123456789");
  EXPECT_EQ(seen.Header("Content-Length"), "10");
  EXPECT_EQ(seen.Header("Content-Type"), "text/plain");
  EXPECT_EQ(seen.Header("Content-Encoding"), "");
  EXPECT_EQ(client_->GetStats().per_endpoint["events"], 10u);
}

TEST_F(ClientTest, ReadOnlyModeSendsNothingThatWrites) {
  client_->SetReadOnly(true);
  // The write is answered by the client itself with a 200, so callers carry on as usual, while the
  // server's log and the counters stay at zero. The GET further down still goes out.
  ApiResult r = client_->makeRequest("POST", "/events", {}, nlohmann::ordered_json::object(), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->status_code, 200);
  EXPECT_EQ(r.response->status, "200 OK");
  EXPECT_EQ(log_.Size(), 0u);
  EXPECT_EQ(client_->GetStats().requests, 0u);
  r = client_->makeRequest("GET", "/hosts", {}, {}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(log_.Size(), 1u);
}

TEST_F(ClientTest, FailuresBeforeSendingAreNotCounted) {
  // Compressing the body fails with this level, so the call ends with gzip's own error before a
  // connection is used.
  client_->SetCompressionLevel(42);
  ApiResult r = client_->makeRequest("POST", "/events", {}, nlohmann::ordered_json::object(), {});
  EXPECT_EQ(r.error.message(), "gzip: invalid compression level: 42");
  EXPECT_FALSE(r.response.has_value());
  client_->SetCompressionLevel(-1);

  // The base URL belongs to the package and not to the client, so the change reaches the client
  // made in SetUp. The next test's SetUp sets a good one again.
  SetBaseURL("not a url");
  r = client_->makeRequest("GET", "/hosts", {}, {}, {});
  EXPECT_THAT(r.error.message(), HasSubstr("invalid URL"));
  EXPECT_FALSE(r.response.has_value());

  EXPECT_EQ(client_->GetStats().requests, 0u);
  EXPECT_EQ(log_.Size(), 0u);
}

TEST_F(ClientTest, PackageStatsAddUpEveryClient) {
  // The package totals also hold what clients of earlier tests sent, so only the difference across
  // this test says anything.
  Stats before = GetStats();
  auto other = NewClient("another");
  for (Client* c : {client_.get(), other.get()}) {
    // Ten bytes that are sent uncompressed, so the two clients together add exactly 2 requests and
    // 20 bytes.
    Stream ten = Stream::FromBytes("0123456789", "text/plain", "", false);
    ApiResult r = c->makeRequest("POST", "/events", {}, ten, {});
    ASSERT_TRUE(r.ok()) << r.error.message();
  }
  Stats after = GetStats();
  EXPECT_EQ(after.requests - before.requests, 2u);
  EXPECT_EQ(after.bytes - before.bytes, 20u);
  EXPECT_EQ(after.per_endpoint["events"] - before.per_endpoint["events"], 20u);
}

TEST(EndpointKeyTest, FirstPathSegmentOrUnderscore) {
  // The key is what stands between the leading slash and the next one. Without a leading slash, as
  // in "x/y", or with nothing after it, as in "//y", the path falls under "_".
  const std::pair<const char*, const char*> cases[] = {
      {"/metrics/series", "metrics"},
      {"/hosts/1/agents/a/checkin", "hosts"},
      {"/events", "events"},
      {"/", "_"},
      {"", "_"},
      {"x/y", "_"},
      {"//y", "_"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(EndpointKey(path), key) << path;
}

}  // namespace
}  // namespace plx::api
