#include "status/status_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "status/client.h"
#include "status/protocol.h"
#include "status/status_report.h"
#include "support/capture_logger.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace plx::status {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kDoc[] = "{\"ok\":1}\n";

// A connected client socket, or -1.
int Connect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (the test's time-out is generous).
std::string ReadToEnd(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class StatusServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<StatusServer> Start(StatusServerOptions options = {}) {
    if (options.path.empty()) options.path = status::SocketPath(dir_.File("run"), 42);
    auto server = StatusServer::Listen(
        options,
        [this] {
          ++reports_;
          return std::string(kDoc);
        },
        [this] { ++samples_; }, &log_);
    EXPECT_TRUE(server.ok()) << server.error().message();
    return server.ok() ? std::move(server.value()) : nullptr;
  }

  test_support::TempDir dir_;
  test_support::CaptureLogger log_;
  std::atomic<int> reports_{0};
  std::atomic<int> samples_{0};
};

TEST_F(StatusServerTest, AnswersTheReportOnAnOwnerOnlySocket) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(server->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  status::Answer a = status::Query(server->Path(), 10s);
  ASSERT_EQ(a.outcome, status::Outcome::kOk) << a.error;
  EXPECT_EQ(a.document, nlohmann::json::parse(kDoc));
  EXPECT_EQ(reports_.load(), 1);

  server->Stop();
  EXPECT_FALSE(std::filesystem::exists(server->Path()));
  status::Answer gone = status::Query(server->Path(), 10s);
  EXPECT_EQ(gone.outcome, status::Outcome::kUnreachable);
  EXPECT_THAT(gone.error, HasSubstr(server->Path()));
  EXPECT_THAT(gone.error, HasSubstr("No such file or directory"));
}

TEST_F(StatusServerTest, AnswersOnlyTheStatusRequest) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"status\n", kDoc},
      {"stat\n", nlohmann::json{{"error", status::kUnknownRequest}}.dump() + "\n"},
      // Longer than the bound: no answer at all, the connection is closed.
      {std::string(200, 'x') + "\n", ""},
  };
  for (const auto& c : cases) {
    const int fd = Connect(server->Path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.request.size()));
    EXPECT_EQ(ReadToEnd(fd), c.answer) << c.request;
    ::close(fd);
  }
}

TEST_F(StatusServerTest, SilentClientsTimeOutAndDoNotHoldOthersBack) {
  StatusServerOptions options;
  options.ioTimeout = 300ms;
  options.maxConnections = 2;
  auto server = Start(options);
  ASSERT_NE(server, nullptr);

  // One client that never asks takes one of the two places.
  const int silent = Connect(server->Path());
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(50ms);  // let the server accept it; the answer below does not
                                      // depend on the order
  status::Answer a = status::Query(server->Path(), 10s);
  EXPECT_EQ(a.outcome, status::Outcome::kOk) << a.error;

  // The silent one is cut off after its time-out without an answer.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadToEnd(silent), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ::close(silent);
}

TEST_F(StatusServerTest, ConnectionsBeyondTheLimitAreToldBusy) {
  StatusServerOptions options;
  options.ioTimeout = 20s;  // the silent ones hold their places for the whole test
  options.maxConnections = 2;
  auto server = Start(options);
  ASSERT_NE(server, nullptr);
  std::vector<int> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(Connect(server->Path()));
  // The server counts a place as taken once it has accepted; wait until a busy answer shows
  // both were.
  status::Answer a;
  for (int i = 0; i < 500; ++i) {
    a = status::Query(server->Path(), 10s);
    if (a.outcome != status::Outcome::kOk) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(a.outcome, status::Outcome::kUnreachable);
  EXPECT_THAT(a.error, HasSubstr(status::kBusy));
  // Stop cuts the silent ones short instead of waiting out their time-out.
  const auto start = std::chrono::steady_clock::now();
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  for (int fd : silent) {
    EXPECT_EQ(ReadToEnd(fd), "");
    ::close(fd);
  }
}

// A host that lets the agent start no more threads: a request is turned away with an
// answer, once logged, and the server goes on; the next request that gets its task is
// answered. A server whose accept task cannot start is not made at all.
TEST_F(StatusServerTest, RequestWithoutATaskIsTurnedAwayAndTheServerGoesOn) {
  std::atomic<bool> refuse{false};
  StatusServerOptions options;
  options.startThread = [&refuse](std::function<void()> body,
                                  core::ThreadOptions o) -> core::Result<core::Thread> {
    if (refuse.load()) return core::Error("start thread: Resource temporarily unavailable");
    return core::StartThread(std::move(body), o);
  };
  auto server = Start(options);
  ASSERT_NE(server, nullptr);

  refuse = true;
  for (int i = 0; i < 2; ++i) {
    status::Answer a = status::Query(server->Path(), 10s);
    EXPECT_EQ(a.outcome, status::Outcome::kUnreachable);
    EXPECT_THAT(a.error, HasSubstr(status::kNoTask));
  }
  EXPECT_EQ(reports_.load(), 0);
  EXPECT_THAT(log_.Lines(),
              ::testing::ElementsAre("status: cannot answer a request: start thread: Resource "
                                     "temporarily unavailable (logged once)"));

  refuse = false;
  status::Answer a = status::Query(server->Path(), 10s);
  EXPECT_EQ(a.outcome, status::Outcome::kOk) << a.error;
  EXPECT_EQ(reports_.load(), 1);

  refuse = true;
  options.path = status::SocketPath(dir_.File("run"), 43);
  auto none = StatusServer::Listen(
      options, [] { return std::string(kDoc); }, nullptr, &log_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "status socket " + options.path + ": start thread: Resource temporarily unavailable");
  EXPECT_FALSE(std::filesystem::exists(options.path));  // its socket file went with it
}

TEST_F(StatusServerTest, SamplesWhileRunning) {
  auto server = Start();
  ASSERT_NE(server, nullptr);
  // The first sample is taken at once, the next about a second later.
  for (int i = 0; i < 1000 && samples_.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(samples_.load(), 2);
}

TEST_F(StatusServerTest, ReplacesAStaleSocketButNoOtherFile) {
  const std::string path = status::SocketPath(dir_.File("run"), 42);
  {
    auto first = Start();
    ASSERT_NE(first, nullptr);
  }
  // A socket file left behind by an agent that did not stop in order.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto second = Start();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(status::Query(path, 10s).outcome, status::Outcome::kOk);
  second->Stop();

  std::ofstream(path) << "not a socket";
  auto third = StatusServer::Listen(
      {path}, [] { return std::string(kDoc); }, {}, &log_);
  ASSERT_FALSE(third.ok());
  EXPECT_THAT(third.error().message(), HasSubstr("status socket " + path));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

// Connects as another user from a child process; the outcome as the child's exit status.
int QueryAsNobody(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const status::Answer a = status::Query(path, std::chrono::seconds(10));
    ::_exit(static_cast<int>(a.outcome));
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(StatusServerTest, OtherUsersAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto server = Start();
  ASSERT_NE(server, nullptr);
  // Let the other user reach the socket's folder.
  for (std::filesystem::path p = server->Path(); p.has_parent_path() && p != "/";) {
    p = p.parent_path();
    if (p.string().find("plx-test-") == std::string::npos &&
        p.filename() != status::kSocketFolder && p.filename() != "run") {
      break;
    }
    ::chmod(p.c_str(), 0755);
  }
  // The mode alone keeps the other user out.
  EXPECT_EQ(QueryAsNobody(server->Path()), static_cast<int>(status::Outcome::kUnreachable));
  // With the mode opened up, the peer check still refuses it, and logs that once.
  ASSERT_EQ(::chmod(server->Path().c_str(), 0666), 0);
  EXPECT_EQ(QueryAsNobody(server->Path()), static_cast<int>(status::Outcome::kRefused));
  EXPECT_EQ(QueryAsNobody(server->Path()), static_cast<int>(status::Outcome::kRefused));
  EXPECT_EQ(reports_.load(), 0);
  int refusals = 0;
  for (const std::string& line : log_.Lines()) {
    if (line.find("refused a connection from uid 65534") != std::string::npos) ++refusals;
  }
  EXPECT_EQ(refusals, 1);
  // The owner is still served.
  EXPECT_EQ(status::Query(server->Path(), 10s).outcome, status::Outcome::kOk);
}

TEST(InputRatesTest, RateOverTheLastMinute) {
  using T = InputRates::Time;
  const T t0{};
  InputRates rates;
  // No sample yet, or only one at the same instant: no rate.
  EXPECT_EQ(rates.Rates(t0, {{10, 100}})[0].observationsPerSecond, 0);
  rates.Sample(t0, {{10, 100}});
  EXPECT_EQ(rates.Rates(t0, {{10, 100}})[0].observationsPerSecond, 0);
  // Ten seconds later.
  std::vector<ListenerRate> r = rates.Rates(t0 + 10s, {{30, 300}});
  EXPECT_DOUBLE_EQ(r[0].receivedPerSecond, 2);
  EXPECT_DOUBLE_EQ(r[0].observationsPerSecond, 20);
  // One sample a second for two minutes at 5 observations a second, then 50 a second for
  // the last 30 seconds: the rate covers only the last minute.
  uint64_t obs = 100;
  for (int s = 1; s <= 120; ++s) {
    obs += s > 90 ? 50 : 5;
    rates.Sample(t0 + std::chrono::seconds(s), {{0, obs}});
  }
  r = rates.Rates(t0 + 120s, {{0, obs}});
  EXPECT_DOUBLE_EQ(r[0].observationsPerSecond, (30 * 5 + 30 * 50) / 60.0);
}

TEST(StatusDocumentTest, ApiDownOnlyWhileTheLastPostFailed) {
  const struct {
    LastSend last;
    uint32_t mark, now, down;
  } cases[] = {
      {LastSend{}, 0, 100, 0},                                     // nothing posted yet
      {LastSend{true, true, "", 1, 50}, 50, 100, 0},               // last post went through
      {LastSend{true, false, "i/o timeout", 1, 90}, 50, 100, 50},  // down since the success
      {LastSend{true, false, "i/o timeout", 1, 90}, 0, 100, 100},  // never up: since the start
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApiDownSeconds(c.last, c.mark, c.now), c.down) << c.last.error << " " << c.mark;
  }
}

TEST(StatusDocumentTest, TableShowsTheFigures) {
  StatusFigures f;
  f.version = "1.0.0";
  f.hostId = 42;
  f.uptimeSeconds = 125;
  f.listeners.push_back({"text", "127.0.0.1:8032", {7, 70}, {1.5, 15.25}});
  f.accumulatorKeys = 1234;
  f.pendingUnits = 3;
  f.backlogLimit = 5;
  f.lastSend = LastSend{true, false, "i/o timeout", 1700000000, 100};
  f.retries = 2;
  f.apiDownSeconds = 65;
  f.tasks.push_back({"accumulate", "OK", "", 1700000000});
  f.restarts["accumulate"] = 1;
  f.droppedTicks = 9;
  const nlohmann::json doc = nlohmann::json::parse(StatusDocument(f));
  EXPECT_EQ(doc["observationsPerSecond"], 15.25);
  EXPECT_EQ(doc["listeners"][0]["observations"], 70);
  const std::string table = status::FormatTable(doc);
  for (const char* want : {"1.0.0 host 42 up 2m5s", "1234", "3 (backlog limit 5)",
                           "error at 2023-11-14 22:13:20 UTC: i/o timeout", "1m5s",
                           "127.0.0.1:8032", "15.25", "accumulate", "OK"}) {
    EXPECT_THAT(table, HasSubstr(want));
  }
  EXPECT_THAT(table, ::testing::ContainsRegex("accumulate +OK +1"));
  EXPECT_THAT(table, ::testing::ContainsRegex("dropped ticks +9"));
}

TEST(StatusClientTest, FindsTheSocket) {
  test_support::TempDir dir;
  const std::string run = dir.File("run");
  EXPECT_EQ(status::FindSocket(run, 7).value(), run + "/plx-aggregator/status-7.sock");
  auto none = status::FindSocket(run, std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(), HasSubstr(run + "/plx-aggregator"));

  std::filesystem::create_directories(run + "/plx-aggregator");
  std::ofstream(run + "/plx-aggregator/ipc.gob");
  std::ofstream(run + "/plx-aggregator/status-7.sock");
  EXPECT_EQ(status::FindSocket(run, std::nullopt).value(), run + "/plx-aggregator/status-7.sock");
  std::ofstream(run + "/plx-aggregator/status-8.sock");
  auto several = status::FindSocket(run, std::nullopt);
  ASSERT_FALSE(several.ok());
  EXPECT_THAT(several.error().message(), HasSubstr("--host-id"));
}

}  // namespace
}  // namespace plx::status
