// Timed connections through the real transport against loopback servers, with the
// process-wide log written to a file that the tests read back.
#include "http/timed_conn.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <regex>
#include <sstream>

#include "http/net_setup.h"
#include "http/testing/loopback_server.h"
#include "http/testing/peer.h"
#include "http/transport.h"
#include "log/log.h"
#include "support/log_file_capture.h"

namespace plx::http {
namespace {

using plx::testing::LoopbackServer;
using ::testing::HasSubstr;

class TimedConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const core::Error err = log_.Start("plx-timed-", log::LogLevel::kDebug);
    ASSERT_TRUE(err.ok()) << err.message();
    SetTransport(TransportSettings{});
    server_.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    ASSERT_GT(server_.Start(), 0);
  }
  void TearDown() override {
    SetConnRWTimeout(std::chrono::nanoseconds(0));
    SetTransport(TransportSettings{});
    server_.Stop();
  }
  std::vector<std::string> NewLines() { return log_.NewLines(); }
  static int Count(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<int>(test_support::LinesWith(lines, part).size());
  }
  Outcome Get(const std::string& url,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Request r;
    r.url = url;
    r.timeout = timeout;
    return Do(r);
  }

  test_support::LogFileCapture log_;
  LoopbackServer server_;
};

TEST_F(TimedConnTest, OffByDefaultNothingCountedOrLogged) {
  uint32_t before = OpenConnections();
  Outcome out = Get(server_.Url() + "/hello");
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  SetTransport(TransportSettings{});  // closes the kept-alive connection
  EXPECT_EQ(OpenConnections(), before);
  auto lines = NewLines();
  EXPECT_EQ(Count(lines, "dial;"), 0);
  EXPECT_EQ(Count(lines, "close;"), 0);
}

TEST_F(TimedConnTest, DialAndCloseLinesWithHeadAndOpenCount) {
  SetConnRWTimeout(std::chrono::seconds(30));
  uint32_t before = OpenConnections();
  ASSERT_TRUE(Get(server_.Url() + "/hello").error.ok());
  ASSERT_TRUE(Get(server_.Url() + "/hello").error.ok());  // the same connection again
  EXPECT_EQ(OpenConnections(), before + 1);
  SetTransport(TransportSettings{});
  EXPECT_EQ(OpenConnections(), before);
  auto lines = NewLines();
  std::string addr = "127.0.0.1:" + std::to_string(server_.port());
  std::regex dial(R"(\[DEBUG\] (pid\[\d+\] )?\{conn:\d+ \(\d{14}(\.\d{1,2})?\) addr:)" +
                  std::regex_replace(addr, std::regex(R"(\.)"), R"(\.)") + R"( tout:30s\} dial; )" +
                  std::to_string(before + 1) + " open$");
  int dials = 0;
  for (const auto& l : lines) dials += std::regex_search(l, dial);
  EXPECT_EQ(dials, 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(Count(lines, "tout:30s} close; " + std::to_string(before) + " open"), 1)
      << ::testing::PrintToString(lines);
}

TEST_F(TimedConnTest, ASilentConnectionClosesWithOneInfoLine) {
  // Accepted by the kernel, then never read from nor answered: a request waits for an
  // answer (reading), an upload stalls once the socket buffers are full (writing).
  struct Case {
    const char* op;
    int64_t upload;  // bytes of a streamed PUT body; 0: a GET
  } cases[] = {{"read", 0}, {"write", int64_t{256} << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    int port = 0;
    int fd = plx::testing::Listener(port);
    ASSERT_GE(fd, 0);
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    r.timeout = std::chrono::seconds(60);
    if (c.upload > 0) {
      r.method = "PUT";
      r.reader_length = c.upload;
      r.reader = [](char* buf, size_t n) -> core::Result<size_t> {
        std::memset(buf, 'x', n);
        return n;
      };
    }

    SetConnRWTimeout(std::chrono::seconds(1));
    uint32_t before = OpenConnections();
    Outcome out = Do(r);
    close(fd);
    EXPECT_EQ(out.kind, ErrorKind::kTimeout) << out.error.message();
    EXPECT_THAT(out.error.message(), HasSubstr("i/o timeout"));
    EXPECT_EQ(OpenConnections(), before);
    SetTransport(TransportSettings{});
    auto lines = NewLines();
    EXPECT_EQ(Count(lines, "[INFO]"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(Count(lines, "[DEBUG]"), 1) << ::testing::PrintToString(lines);  // the dial line
    EXPECT_EQ(Count(lines, "tout:1s} " + std::string(c.op) + " timeout, closing; " +
                               std::to_string(before) + " open"),
              1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(Count(lines, "close;"), 0) << ::testing::PrintToString(lines);
  }
}

TEST_F(TimedConnTest, ARequestCutByItsTotalTimeOutIsAudited) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  server_.http().Get("/slow", [gate](const httplib::Request&, httplib::Response& res) {
    gate.wait_for(std::chrono::seconds(5));
    res.set_content("late", "text/plain");
  });
  Outcome out = Get(server_.Url() + "/slow?x=1", std::chrono::milliseconds(300));
  release.set_value();
  EXPECT_EQ(out.kind, ErrorKind::kTimeout) << out.error.message();
  auto lines = NewLines();
  ASSERT_EQ(Count(lines, "[WARN]"), 2) << ::testing::PrintToString(lines);
  EXPECT_EQ(Count(lines, "Cancelling request with uri \"/slow?x=1\""), 1);
  std::regex done(
      R"(Request with uri "/slow\?x=1" successfully cancelled after [0-9.]+(ns|µs|ms|s)$)");
  int matched = 0;
  for (const auto& l : lines) matched += std::regex_search(l, done);
  EXPECT_EQ(matched, 1) << ::testing::PrintToString(lines);

  // Nothing of the kind for a request that ends in time.
  ASSERT_TRUE(Get(server_.Url() + "/hello").error.ok());
  EXPECT_EQ(Count(NewLines(), "[WARN]"), 0);
}

TEST_F(TimedConnTest, AFailedDialIsLoggedAtDebug) {
  LoopbackServer closed;
  int port = closed.Start();
  closed.Stop();
  Outcome out = Get("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(out.kind, ErrorKind::kRefused);
  auto lines = NewLines();
  EXPECT_EQ(Count(lines, "[DEBUG]"), 1) << ::testing::PrintToString(lines);
  EXPECT_EQ(
      Count(lines, "Dial(true, tcp, 127.0.0.1:" + std::to_string(port) + ", 30s, 0s) failed: "), 1)
      << ::testing::PrintToString(lines);
}

// A name that does not resolve fails the dial as a refused connect does, and is logged
// the same way with the address that was dialled: the destination's when going direct,
// the proxy's behind a proxy (the destination's name then goes to the proxy unresolved).
TEST_F(TimedConnTest, ANameThatDoesNotResolveIsLoggedAsAFailedDial) {
  // A label over 63 bytes does not fit in a name-service query: the lookup fails at once,
  // without asking any server.
  const std::string nowhere = std::string(64, 'a') + ".invalid";
  struct Case {
    const char* name;
    std::string proxy_uri;
    std::string url;
    std::string dialled;
    ErrorKind kind;
    // The SOCKS5 dialer reaches its proxy through the plain dial, which has no context.
    const char* with_context;
  } cases[] = {
      {"direct", "", "http://" + nowhere + ":8080/", nowhere + ":8080", ErrorKind::kDns, "true"},
      {"http proxy", "http://" + nowhere + ":3128", server_.Url() + "/hello", nowhere + ":3128",
       ErrorKind::kProxy, "true"},
      {"socks5 proxy", "socks5://" + nowhere + ":1081", server_.Url() + "/hello", nowhere + ":1081",
       ErrorKind::kProxy, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetOptions options;
    options.proxy_uri = c.proxy_uri;
    auto settings = BuildNetSettings(options);
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    SetTransport(settings.value());
    Outcome out = Get(c.url);
    EXPECT_EQ(out.kind, c.kind) << out.error.message();
    EXPECT_FALSE(out.response.has_value());
    auto lines = NewLines();
    EXPECT_EQ(Count(lines, "[DEBUG]"), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(Count(lines, std::string("Dial(") + c.with_context + ", tcp, " + c.dialled +
                               ", 30s, 0s) failed: "),
              1)
        << ::testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace plx::http
