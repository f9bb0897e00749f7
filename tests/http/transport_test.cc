/*
 * Sends requests through Do over real loopback sockets and checks the outcome: the error text, its
 * kind, and whatever part of the response had arrived. SetTransport's settings apply to the Do
 * calls that follow, so the fixtures put the defaults back around their tests. Handlers on the
 * in-process server echo bodies, stall on a shared future or stream large answers, and RequestLog
 * shows what really reached the server. The header time-out tests at the end run Do on a second
 * thread and move a manual clock, but only after they have seen the request reach the phase under
 * test.
 */
#include "http/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "core/sanitizer.h"
#include "http/testing/loopback_server.h"
#include "http/testing/peer.h"
#include "support/manual_clock.h"

namespace plx::http {
namespace {

using plx::testing::LoopbackServer;
using plx::testing::RequestLog;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixture with a plain HTTP server whose handlers record the request before answering. The
// handlers capture this and use log_, which is destroyed before server_ because it is declared
// later; TearDown must therefore stop the server while both are alive.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetTransport(TransportSettings{});
    // The prefixes "got:" here and "put:" below let a test tell from the body alone which method
    // was served.
    server_.http().Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      log_.Add(req);
      res.status = 201;
      res.set_content("got:" + req.body, "text/plain");
    });
    server_.http().Put("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      log_.Add(req);
      res.set_content("put:" + req.body, "text/plain");
    });
    server_.http().Get("/moved", [this](const httplib::Request& req, httplib::Response& res) {
      log_.Add(req);
      res.status = 301;
      res.set_header("Location", "/elsewhere");
    });
    server_.http().Get("/elsewhere", [this](const httplib::Request& req, httplib::Response& res) {
      log_.Add(req);
      res.set_content("followed", "text/plain");
    });
    ASSERT_GT(server_.Start(), 0);
  }
  void TearDown() override {
    // Replacing the settings closes the client's kept-alive connections, so they are gone before
    // the server is stopped.
    SetTransport(TransportSettings{});
    server_.Stop();
  }

  // A ready POST to /echo that tests adjust before passing it to Do. Its body is set even for an
  // empty string, so streaming tests must reset it first.
  Request Post(std::string body) {
    Request r;
    r.method = "POST";
    r.url = server_.Url() + "/echo";
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(10);
    return r;
  }

  LoopbackServer server_;
  RequestLog log_;
};

TEST_F(TransportTest, InMemoryBodyGoesWithItsLengthAndTheAnswerIsBuffered) {
  Request r = Post("hello");
  r.headers = {{"X-One", "1"}, {"Content-Type", "text/plain"}};
  Outcome out = Do(r);
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  ASSERT_TRUE(out.response.has_value());
  EXPECT_EQ(out.response->status, 201);
  EXPECT_EQ(out.response->status_text, "201 Created");
  EXPECT_EQ(out.response->body, "got:hello");
  // Nine bytes are the four of "got:" plus the five of "hello"; the request's own length, checked
  // below, is five.
  EXPECT_EQ(out.response->content_length, 9);
  EXPECT_EQ(out.response->Header("content-type"), "text/plain");
  EXPECT_EQ(out.response->request_content_length, 5);
  auto seen = log_.All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Content-Length"), "5");
  EXPECT_EQ(seen[0].Header("X-One"), "1");
  // An Expect header would make the client hold its body back for an interim answer; the request
  // must go without one.
  EXPECT_EQ(seen[0].Header("Expect"), "");
}

TEST_F(TransportTest, StreamedBodyDeclaresAKnownLengthAndIsChunkedOtherwise) {
  // 11 is the exact length of the data, and -1 stands for a length not known in advance.
  for (int64_t declared : {int64_t{11}, int64_t{-1}}) {
    std::string data = "abcdefghijk";
    size_t pos = 0;
    Request r = Post("");
    r.body.reset();
    r.method = "PUT";
    r.reader = [&](char* buf, size_t n) -> core::Result<size_t> {
      // With a buffer of at least 4 bytes the 11 bytes come out as 4, 4 and 3; a further call
      // returns 0, which marks the end. A short read must not be taken for the end of the body.
      size_t k = std::min<size_t>({n, 4, data.size() - pos});  // several small pieces
      std::copy_n(data.data() + pos, k, buf);
      pos += k;
      return k;
    };
    r.reader_length = declared;
    Outcome out = Do(r);
    ASSERT_TRUE(out.error.ok()) << out.error.message();
    EXPECT_EQ(out.response->body, "put:abcdefghijk");
    auto seen = log_.All();
    ASSERT_FALSE(seen.empty());
    // The log keeps the first round's request too, so the header checks look at the last entry.
    if (declared >= 0) {
      EXPECT_EQ(seen.back().Header("Content-Length"), "11");
    } else {
      EXPECT_EQ(seen.back().Header("Transfer-Encoding"), "chunked");
    }
  }
}

TEST_F(TransportTest, AFailingReaderOrSinkAbortsWithItsOwnError) {
  Request r = Post("");
  r.body.reset();
  // The error comes on the first call, before any of the 100 declared bytes, and must surface in
  // the outcome in its own words behind the method and URL.
  r.reader = [](char*, size_t) -> core::Result<size_t> { return core::Error("source broke"); };
  r.reader_length = 100;
  Outcome out = Do(r);
  EXPECT_THAT(out.error.message(), HasSubstr("source broke"));
  EXPECT_THAT(out.error.message(), HasSubstr("POST " + server_.Url() + "/echo: "));
  EXPECT_EQ(out.kind, ErrorKind::kAborted) << ErrorKindName(out.kind);

  Request s = Post("x");
  // Here the request itself succeeds and the failure comes from the receiver of the answer's body,
  // so the status is known by the time the exchange is aborted.
  s.on_body = [](std::string_view) { return core::Error("sink full"); };
  out = Do(s);
  EXPECT_THAT(out.error.message(), HasSubstr("sink full"));
  EXPECT_EQ(out.kind, ErrorKind::kAborted) << ErrorKindName(out.kind);
  ASSERT_TRUE(out.response.has_value());  // the head had arrived
  EXPECT_EQ(out.response->status, 201);
}

TEST_F(TransportTest, RedirectsAreReturnedNotFollowed) {
  Request r;
  r.url = server_.Url() + "/moved";
  Outcome out = Do(r);
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.response->status, 301);
  EXPECT_TRUE(IsRedirect(*out.response));
  // One logged request proves that /elsewhere was not asked for, since its handler logs as well.
  EXPECT_EQ(log_.Size(), 1u);
  Response not_moved;
  // 304 lies in the 3xx range but sends the client nowhere, so IsRedirect cannot simply test for
  // that range.
  not_moved.status = 304;
  EXPECT_FALSE(IsRedirect(not_moved));
}

TEST_F(TransportTest, ConnectionRefusedIsAnErrorWithoutResponse) {
  // Starting and stopping a server yields a port that was just given up, so nothing should be
  // listening when the request connects.
  LoopbackServer closed;
  int port = closed.Start();
  closed.Stop();
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Outcome out = Do(r);
  EXPECT_FALSE(out.error.ok());
  EXPECT_EQ(out.kind, ErrorKind::kRefused) << ErrorKindName(out.kind);
  EXPECT_FALSE(out.response.has_value());
}

TEST_F(TransportTest, OnlyHttpSchemesAreServed) {
  Request r;
  r.url = "file:///etc/hostname";
  Outcome out = Do(r);
  EXPECT_FALSE(out.error.ok());
  EXPECT_FALSE(out.response.has_value());
}

TEST_F(TransportTest, TotalTimeOutEndsASlowExchange) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // The handler holds its answer until the gate opens, or for 5 s. The future is captured by value
  // and shared, because both requests below may be waiting on it at once.
  server_.http().Get("/slow", [gate](const httplib::Request&, httplib::Response& res) {
    gate.wait_for(std::chrono::seconds(5));
    res.set_content("late", "text/plain");
  });
  Request r;
  r.url = server_.Url() + "/slow";
  r.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  Outcome out = Do(r);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(out.error.message(), HasSubstr("timed out"));
  // Those who watch for time-outs (the sender's connectivity event, people reading logs)
  // know them by this text and by the kind.
  EXPECT_THAT(out.error.message(), HasSubstr("GET " + r.url + ": i/o timeout"));
  EXPECT_EQ(out.kind, ErrorKind::kTimeout) << ErrorKindName(out.kind);
  // Well under the handler's 5 s, so it was the 200 ms limit that ended the exchange and not the
  // late answer.
  EXPECT_LT(took, std::chrono::seconds(3));

  // A request without a time-out of its own gets the transport's.
  TransportSettings s;
  s.default_timeout = std::chrono::milliseconds(200);
  SetTransport(s);
  // Zero means that the request sets no time-out, which leaves the 200 ms default in force.
  r.timeout = std::chrono::milliseconds(0);
  start = std::chrono::steady_clock::now();
  out = Do(r);
  took = std::chrono::steady_clock::now() - start;
  // Frees the handlers still waiting, so that stopping the server need not sit out their 5 s.
  release.set_value();
  EXPECT_THAT(out.error.message(), HasSubstr("timed out"));
  EXPECT_THAT(out.error.message(), HasSubstr("i/o timeout"));
  EXPECT_EQ(out.kind, ErrorKind::kTimeout) << ErrorKindName(out.kind);
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(TransportTest, AConnectionThatNeverAnswersTimesOutAsATimeOut) {
  // A listener whose connections are accepted by the kernel and then left silent.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The kernel completes the handshake for connections in the backlog, so connecting succeeds
  // without an accept and the time runs out while waiting for an answer.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  r.timeout = std::chrono::milliseconds(300);
  Outcome out = Do(r);
  close(fd);
  EXPECT_EQ(out.kind, ErrorKind::kTimeout) << out.error.message();
  EXPECT_THAT(out.error.message(), HasSubstr("i/o timeout"));
}

// The largest resident set the process has had, in bytes.
int64_t MaxRssBytes() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB. The value is a high-water mark that does not fall, so a
  // difference between two readings shows only new peaks.
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

constexpr int64_t kHugeBody = int64_t{256} << 20;

// Serves `total` bytes of 'x' in 64 KiB chunks without ever holding more than one chunk.
void ServeHuge(httplib::Server& server, const std::string& path, int status,
               int64_t total = kHugeBody) {
  // The handler runs after ServeHuge has returned, so status and total are captured by value.
  server.Get(path, [status, total](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content_provider(static_cast<size_t>(total), "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string chunk(64 << 10, 'x');
                               // length is what is still to be sent, so the last piece is cut to
                               // fit; 256 MiB goes out as 4096 full chunks when the total is a
                               // multiple of 64 KiB.
                               size_t n = std::min(length, chunk.size());
                               (void)offset;
                               return sink.write(chunk.data(), n);
                             });
  });
}

constexpr bool kSanitized = core::kSanitizerAllocator;

TEST_F(TransportTest, ADrainedBodyIsReadToItsEndButNotKept) {
  ServeHuge(server_.http(), "/huge-error", 500);
  Request r;
  r.url = server_.Url() + "/huge-error";
  r.timeout = std::chrono::seconds(120);
  r.body_policy = BodyPolicy::kDrain;
  // When draining, this bounds how much is kept, not how much is read: the first 4096 bytes stay
  // in body while body_bytes counts the full 268435456.
  r.max_body = 4096;
  int64_t rss_before = MaxRssBytes();
  Outcome out = Do(r);
  int64_t rss_growth = MaxRssBytes() - rss_before;
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  ASSERT_TRUE(out.response.has_value());
  EXPECT_EQ(out.response->status, 500);
  EXPECT_EQ(out.response->body_bytes, kHugeBody);
  EXPECT_EQ(out.response->body, std::string(4096, 'x'));
  // The high-water mark only says something about this request when the process had not
  // been bigger before (run alone, as ctest does); the sanitizers' own heaps blur it.
  if (!kSanitized) {
    // The server lives in the same process, so a copy of the 256 MiB body held on either side
    // would push the growth past this 64 MiB bound.
    EXPECT_LT(rss_growth, int64_t{64} << 20) << "max RSS grew by " << rss_growth;
  }
  // The connection was left clean: the next request on it works.
  Outcome next = Do(Post("after"));
  ASSERT_TRUE(next.error.ok()) << next.error.message();
  EXPECT_EQ(next.response->body, "got:after");
}

TEST_F(TransportTest, AKeptBodyOverItsLimitFailsEarly) {
  ServeHuge(server_.http(), "/huge", 200);
  Request r;
  r.url = server_.Url() + "/huge";
  r.timeout = std::chrono::seconds(120);
  // 1 << 20 is the 1048576 that the error message below must name.
  r.max_body = size_t{1} << 20;
  Outcome out = Do(r);
  EXPECT_EQ(out.kind, ErrorKind::kTooLarge) << out.error.message();
  EXPECT_EQ(out.error.message(), "GET " + r.url + ": answer body larger than 1048576 bytes");
  ASSERT_TRUE(out.response.has_value());
  EXPECT_LE(out.response->body.size(), r.max_body);
  // Fewer bytes than the total shows that the transfer was given up at the limit instead of being
  // read to its end.
  EXPECT_LT(out.response->body_bytes, kHugeBody);

  // The default limit keeps any real answer whole.
  r.url = server_.Url() + "/elsewhere";
  r.max_body = kDefaultMaxBody;
  out = Do(r);
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(out.response->body, "followed");
  EXPECT_EQ(out.response->body_bytes, 8);
}

// Whoever keeps an answer's body needs its status first: an error answer too large to
// keep is drained, so the status reaches the caller instead of the body limit.
TEST_F(TransportTest, AnErrorAnswerOverTheKeptLimitKeepsItsStatus) {
  // 8 MiB against a kept limit of 1 MiB: the same excess fails a 200 answer in the test above, but
  // here the request must succeed with the first 1048576 bytes in body and 8388608 in body_bytes.
  constexpr int64_t kTotal = int64_t{8} << 20;
  for (int status : {500, 404, 302}) {
    SCOPED_TRACE(status);
    std::string path = "/big-" + std::to_string(status);
    ServeHuge(server_.http(), path, status, kTotal);
    Request r;
    r.url = server_.Url() + path;
    r.timeout = std::chrono::seconds(60);
    r.max_body = size_t{1} << 20;
    Outcome out = Do(r);
    ASSERT_TRUE(out.error.ok()) << out.error.message();
    ASSERT_TRUE(out.response.has_value());
    EXPECT_EQ(out.response->status, status);
    EXPECT_EQ(out.response->body, std::string(r.max_body, 'x'));
    EXPECT_EQ(out.response->body_bytes, kTotal);
    // Read to its end: the connection serves the next request.
    Outcome next = Do(Post("after"));
    ASSERT_TRUE(next.error.ok()) << next.error.message();
    EXPECT_EQ(next.response->body, "got:after");
  }
}

TEST_F(TransportTest, KeptAliveConnectionsAreReusedAndPreparedOnce) {
  // The hook counts its calls, so three requests with a count of one mean that a single connection
  // carried them. The counters are atomic because the hook need not run on the test's thread.
  std::atomic<int> sockets{0};
  std::atomic<int> linger_set{0};
  TransportSettings s;
  s.on_socket = [&](int fd, const SocketTarget& t) -> core::Error {
    sockets++;
    EXPECT_EQ(t.host, "127.0.0.1");
    EXPECT_EQ(t.port, server_.port());
    EXPECT_EQ(t.family, AF_INET);
    linger lg{1, 3};
    // Setting an option succeeds only on a live socket descriptor, so this checks that the hook
    // receives a usable one.
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0) linger_set++;
    return core::Error();
  };
  SetTransport(s);
  for (int i = 0; i < 3; ++i) {
    Outcome out = Do(Post("n" + std::to_string(i)));
    ASSERT_TRUE(out.error.ok()) << out.error.message();
    EXPECT_EQ(out.response->body, "got:n" + std::to_string(i));
  }
  EXPECT_EQ(sockets.load(), 1);
  EXPECT_EQ(linger_set.load(), 1);

  // An error from the hook must stop the request before any response exists, and its text must
  // reach the caller. The hook is consulted only for new connections, so a reused one would let
  // this request succeed.
  s.on_socket = [](int, const SocketTarget&) { return core::Error("no route today"); };
  SetTransport(s);  // new settings: connections made under the old ones are not reused
  Outcome out = Do(Post("x"));
  EXPECT_THAT(out.error.message(), HasSubstr("no route today"));
  EXPECT_FALSE(out.response.has_value());
}

TEST_F(TransportTest, WireTraceHidesCredentials) {
  std::mutex mu;
  std::vector<std::string> lines;
  TransportSettings s;
  s.trace = [&](std::string_view line) {
    // Guards lines against the trace callback running on another thread; the test takes the same
    // lock before reading them.
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  };
  SetTransport(s);
  Request r = Post("x");
  r.headers = {{"Authorization", "Bearer top-secret-token"},
               {"Proxy-Authorization", "Basic c2VjcmV0"}};
  Outcome out = Do(r);
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  std::lock_guard lk(mu);
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  // The request and status lines show that the trace did record the exchange; without them the
  // checks for absent secrets would pass on an empty trace.
  EXPECT_THAT(all, HasSubstr("> POST /echo HTTP/1.1"));
  EXPECT_THAT(all, HasSubstr("> Authorization: [redacted]"));
  EXPECT_THAT(all, HasSubstr("> Proxy-Authorization: [redacted]"));
  EXPECT_THAT(all, HasSubstr("< HTTP/1.1 201 Created"));
  EXPECT_THAT(all, Not(HasSubstr("top-secret-token")));
  EXPECT_THAT(all, Not(HasSubstr("c2VjcmV0")));
}

// Fixture with an HTTPS server on a certificate made anew for the test. The server is held by
// pointer because it can be built only once SetUp has written the certificate files.
class TlsTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = plx::testing::MakeTestCert();
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    cert_ = cert.value();
    server_ = std::make_unique<LoopbackServer>(cert_.cert_file, cert_.key_file);
    server_->http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure hello", "text/plain");
    });
    ASSERT_GT(server_->Start(), 0);
  }
  void TearDown() override {
    SetTransport(TransportSettings{});  // closes kept-alive connections first
    // The server goes before the directory holding the certificate and key files it was given.
    server_.reset();
    plx::testing::RemoveTestCert(cert_);
  }
  Outcome Get() {
    Request r;
    r.url = server_->Url() + "/hello";
    r.timeout = std::chrono::seconds(10);
    return Do(r);
  }

  plx::testing::TestCert cert_;
  std::unique_ptr<LoopbackServer> server_;
};

TEST_F(TlsTransportTest, TrustComesFromTheTransportSettings) {
  struct Case {
    const char* name;
    TransportSettings settings;
    bool ok;
  };
  TransportSettings by_file;
  // The certificate is self-signed, so it acts as its own authority: naming it as the CA is enough
  // to verify the server.
  by_file.ca_file = cert_.cert_file;
  TransportSettings by_pem;
  by_pem.ca_pem = cert_.cert_pem;
  TransportSettings skip;
  skip.insecure_skip_verify = true;
  const Case cases[] = {
      {"system roots only", TransportSettings{}, false},
      {"CA file", by_file, true},
      {"CA PEM in memory", by_pem, true},
      {"verification skipped", skip, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New settings also retire the connections made under the previous ones, so a case cannot pass
    // on a connection that an earlier case had verified.
    SetTransport(c.settings);
    Outcome out = Get();
    if (c.ok) {
      ASSERT_TRUE(out.error.ok()) << out.error.message();
      EXPECT_EQ(out.response->body, "secure hello");
    } else {
      EXPECT_FALSE(out.error.ok());
      EXPECT_EQ(out.kind, ErrorKind::kTls) << out.error.message();
      EXPECT_FALSE(out.response.has_value());
    }
  }
}

}  // namespace
}  // namespace plx::http

namespace plx::http {
namespace {

// The wait for an answer's head, on the test clock: it begins once the request and its
// body are written, and ends with the status line, so a slow body is not cut by it.
TEST(ResponseHeaderTimeoutTest, CutsOnlyTheWaitForTheAnswersHead) {
  // Counts requests that reached the stalling handler. The cases share it, so they compare it with
  // its value just before their own request.
  std::atomic<int> entered{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  LoopbackServer server;
  auto stall = [&](const httplib::Request&, httplib::Response& res) {
    ++entered;
    gate.wait_for(std::chrono::seconds(20));
    res.set_content("late", "text/plain");
  };
  server.http().Get("/stall", stall);
  server.http().Put("/stall", stall);
  server.http().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // The first call sends the head and one byte; the next, at offset 1, waits on the gate. That
      // leaves an answer whose head is complete while its body is still open.
      if (offset == 0) {
        sink.write("a", 1);
        return true;
      }
      gate.wait_for(std::chrono::seconds(20));
      sink.write("b", 1);
      sink.done();
      return true;
    });
  });
  ASSERT_GT(server.Start(), 0);

  struct Case {
    const char* name;
    const char* method;
    int64_t body;  // a streamed body of this many bytes; -1: chunked; 0: none
  } cases[] = {
      {"GET", "GET", 0}, {"PUT, length known", "PUT", 100000}, {"PUT, chunked", "PUT", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ManualClock clock;
    TransportSettings s;
    s.clock = &clock;
    s.response_header_timeout = std::chrono::seconds(30);
    SetTransport(s);
    Request r;
    r.method = c.method;
    r.url = server.Url() + "/stall";
    if (c.body != 0) {
      // The unknown-length case still sends 70000 bytes. The remaining count sits behind a
      // shared_ptr so that copies of the reader, as when the request is copied, draw on one count;
      // at zero the reader returns 0 and ends the body.
      auto left = std::make_shared<int64_t>(c.body < 0 ? 70000 : c.body);
      r.reader_length = c.body;
      r.headers = {{"Content-Type", "application/octet-stream"}};
      r.reader = [left](char* buf, size_t n) -> core::Result<size_t> {
        size_t k = static_cast<size_t>(std::min<int64_t>(*left, static_cast<int64_t>(n)));
        std::memset(buf, 'z', k);
        *left -= static_cast<int64_t>(k);
        return k;
      };
    }
    int before = entered.load();
    // Do blocks until the answer or the time-out comes, so it runs on its own thread while this
    // one moves the clock.
    auto running = std::async(std::launch::async, [&] { return Do(r); });
    // The server has the whole request.
    for (int i = 0; i < 10000 && entered.load() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(entered.load(), before);
    // One second short of the limit. The 300 ms of real time that follow give a wrongly early
    // time-out the chance to show itself.
    clock.Advance(std::chrono::seconds(29));
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // 29 + 1 reaches the 30 s limit exactly, which must be enough to end the wait. The clock moves
    // only here, so the 10 s below are just a real-time bound against hanging.
    clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Outcome out = running.get();
    EXPECT_EQ(out.kind, ErrorKind::kTimeout) << out.error.message();
    EXPECT_THAT(out.error.message(), HasSubstr("i/o timeout (timeout awaiting response headers)"));
  }

  // Once the head has come, only the total time-out bounds the body.
  test_support::ManualClock clock;
  TransportSettings s;
  s.clock = &clock;
  s.response_header_timeout = std::chrono::seconds(30);
  SetTransport(s);
  std::promise<void> first_byte;
  std::atomic<bool> told{false};
  Request r;
  r.url = server.Url() + "/trickle";
  r.on_body = [&](std::string_view) {
    // The sink runs again when the second byte arrives, and setting a promise twice throws, so
    // only the first call may set it.
    if (!told.exchange(true)) first_byte.set_value();
    return core::Error();
  };
  auto running = std::async(std::launch::async, [&] { return Do(r); });
  ASSERT_EQ(first_byte.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // 45 s is past the 30 s limit, but the head has already arrived, so the request must still be
  // running afterwards.
  clock.Advance(std::chrono::seconds(45));
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Lets the trickling handler send its last byte, and frees any stalled handlers of the earlier
  // cases as well.
  release.set_value();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Outcome out = running.get();
  EXPECT_TRUE(out.error.ok()) << out.error.message();
  // The byte "a" sent at once plus the "b" sent after the gate opened.
  EXPECT_EQ(out.response->body_bytes, 2);
  // The active settings point to the local clock, so they are replaced before it goes out of
  // scope.
  SetTransport(TransportSettings{});
  server.Stop();
}

// A raw HTTP peer on 127.0.0.1 for one connection: it reads the request's head, writes
// `opening` at once, then one byte of made-up header lines every 20 ms, so the answer's
// head never ends, until it is destroyed (or for 30 s at most). Threads: its own.
class TricklingPeer {
 public:
  explicit TricklingPeer(std::string opening) : opening_(std::move(opening)) {
    listener_ = plx::testing::Listener(port_);
    // The port is known and listening before the thread starts, so Url is valid as soon as the
    // constructor returns. Without a listener no thread runs, and ok tells the test so.
    if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~TricklingPeer() {
    // The order matters: the flag ends Serve's loops, the join waits for it, and only then is the
    // listener closed, because Serve may be polling that descriptor until it returns.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  TricklingPeer(const TricklingPeer&) = delete;
  TricklingPeer& operator=(const TricklingPeer&) = delete;

  bool ok() const { return listener_ >= 0; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Serve() {
    pollfd pfd{listener_, POLLIN, 0};
    // poll returns 0 every 20 ms without a connection, which gives the loop a chance to notice
    // stop_; a direct accept would block for as long as nobody connected.
    while (!stop_ && poll(&pfd, 1, 20) == 0) {
    }
    if (stop_) return;
    int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string head;
    char buf[1024];
    // The blank line may be split between two reads, so the search covers everything received so
    // far and not just the latest piece.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(conn, buf, sizeof(buf), 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    send(conn, opening_.data(), opening_.size(), MSG_NOSIGNAL);
    const std::string line = "X-Slow: z\r\n";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The line has 11 bytes, so at 20 ms each a header takes about 220 ms, and the index then
    // wraps to the next identical one. No empty line is ever sent, so the head stays unfinished.
    for (size_t i = 0; !stop_ && std::chrono::steady_clock::now() < until; ++i) {
      if (send(conn, &line[i % line.size()], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(conn);
  }

  std::string opening_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The wait for the answer's head covers the whole head: a peer that sends its status line
// at once and then trickles its headers is cut when the wait runs out, as is one whose
// informational head is followed by a trickling final one.
TEST(ResponseHeaderTimeoutTest, ATricklingHeadIsCutLikeAMissingOne) {
  struct Case {
    const char* name;
    std::string opening;
  } cases[] = {
      {"status line, then headers trickle", "HTTP/1.1 200 OK\r\n"},
      {"informational head, then the final head trickles",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ManualClock clock;
    std::mutex mu;
    std::vector<std::string> trace;
    TransportSettings s;
    s.clock = &clock;
    s.response_header_timeout = std::chrono::seconds(30);
    s.trace = [&](std::string_view line) {
      // The trace is written on the thread that runs the request while the test polls it through
      // seen, so both take the lock.
      std::lock_guard lk(mu);
      trace.emplace_back(line);
    };
    SetTransport(s);
    auto seen = [&](const std::string& line) {
      std::lock_guard lk(mu);
      // Counts exact matches, so a header line counts only once it has been read whole.
      return std::count(trace.begin(), trace.end(), line);
    };
    Request r;
    // The destructor of a future from std::async waits for its task, also when a failed assertion
    // leaves the test early; hence the order of declaration here.
    std::future<Outcome> running;
    // Destroyed before `running`: the peer hangs up, so a request it still holds ends.
    TricklingPeer peer(c.opening);
    ASSERT_TRUE(peer.ok());
    r.url = peer.Url();
    running = std::async(std::launch::async, [&] { return Do(r); });
    // The client has read the final status line and the headers have begun to trickle.
    for (int i = 0; i < 10000 && seen("< X-Slow: z") < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // In the second case this line belongs to the final head after the 100, so the interim answer
    // is already behind the client when the clock moves.
    ASSERT_EQ(seen("< HTTP/1.1 200 OK"), 1);
    ASSERT_GE(seen("< X-Slow: z"), 2);
    // Header bytes keep arriving in real time while the clock stands at 29 s and at 30 s. If they
    // restarted the wait, the last second would not end the request.
    clock.Advance(std::chrono::seconds(29));
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    clock.Advance(std::chrono::seconds(1));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Outcome out = running.get();
    EXPECT_EQ(out.kind, ErrorKind::kTimeout) << out.error.message();
    EXPECT_THAT(out.error.message(), HasSubstr("i/o timeout (timeout awaiting response headers)"));
  }
  SetTransport(TransportSettings{});
}

}  // namespace
}  // namespace plx::http
