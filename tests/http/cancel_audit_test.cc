// The audit of requests cut by their total time-out, on the test clock: the two WARN lines
// from a real transfer against a loopback server, and the watchdog's stack dump.
#include "http/cancel_audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/testing/loopback_server.h"
#include "http/transport.h"
#include "log/log.h"
#include "support/log_file_capture.h"
#include "support/manual_clock.h"

// Outside any anonymous namespace so that the frame shows the name.
__attribute__((noinline)) void PlxStuckInCancel(std::atomic<bool>& inside,
                                                std::atomic<bool>& stop) {
  inside = true;
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  asm volatile("" ::: "memory");
}

namespace plx::http {
namespace {

using plx::test_support::ManualClock;
using plx::testing::LoopbackServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class CancelAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const core::Error err = log_.Start("plx-cancel-", log::LogLevel::kInfo);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  void TearDown() override {
    SetStackDumpOnCancel(false);
    SetTransport(TransportSettings{});
  }
  std::vector<std::string> NewLines() { return log_.NewLines(); }
  static std::vector<std::string> With(const std::vector<std::string>& lines,
                                       const std::string& part) {
    return test_support::LinesWith(lines, part);
  }

  test_support::LogFileCapture log_;
};

// The hexadecimal dump lines among `lines` (an INFO line whose last word is an even
// number of lower-case hex digits), decoded. Plain string work on purpose: the standard
// regex engine recurses once per character and overflows the stack on a long dump.
std::vector<std::string> DecodedDumps(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find("[INFO]") == std::string::npos) continue;
    const size_t space = l.rfind(' ');
    if (space == std::string::npos) continue;
    const std::string hex = l.substr(space + 1);
    if (hex.empty() || hex.size() % 2 != 0 ||
        hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
      continue;
    }
    std::string bytes;
    for (size_t i = 0; i < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(bytes);
  }
  return out;
}

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST_F(CancelAuditTest, WatchdogDumpsEveryStackOnlyWhenOnAndCancellingOutlastsIt) {
  struct Case {
    bool dump_on;
    std::chrono::seconds cancelling_takes;
    bool fired;
    size_t dumps;
    const char* took;
  } cases[] = {
      {true, 61s, true, 1, "1m1s"},
      {false, 61s, true, 0, "1m1s"},
      {true, 59s, false, 0, "59s"},
  };
  // A thread of the process stuck somewhere the dump must show.
  std::atomic<bool> inside{false};
  std::atomic<bool> stop{false};
  std::thread stuck([&] {
    pthread_setname_np(pthread_self(), "plx-stuck");
    PlxStuckInCancel(inside, stop);
  });
  // On a busy machine the thread may not have started yet: the dump would miss it.
  if (!Eventually([&] { return inside.load(); })) {
    stop = true;
    stuck.join();
    FAIL() << "the stuck thread never started";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "on=" << c.dump_on << " takes=" << c.cancelling_takes.count());
    SetStackDumpOnCancel(c.dump_on);
    ManualClock clock;
    CancelAudit audit("/v1/x?y=1", clock);
    ASSERT_TRUE(clock.AwaitWaits(1));  // the watchdog is waiting
    clock.Advance(c.cancelling_takes);
    if (c.fired) {
      ASSERT_TRUE(Eventually([&] { return audit.WatchdogFired(); }));
    }
    audit.Finish();
    EXPECT_EQ(audit.WatchdogFired(), c.fired);
    auto lines = NewLines();
    EXPECT_EQ(With(lines, "[WARN]").size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(With(lines, "Cancelling request with uri \"/v1/x?y=1\"").size(), 1u);
    std::string done =
        "Request with uri \"/v1/x?y=1\" successfully cancelled after " + std::string(c.took);
    EXPECT_EQ(With(lines, done).size(), 1u) << ::testing::PrintToString(lines);
    auto dumps = DecodedDumps(lines);
    ASSERT_EQ(dumps.size(), c.dumps) << ::testing::PrintToString(lines);
    if (c.dumps == 0) continue;
    EXPECT_THAT(dumps[0], HasSubstr("[plx-stuck]:"));
    EXPECT_THAT(dumps[0], HasSubstr("PlxStuckInCancel"));
    // The whole dump is the one line: the first WARN line, then the dump, then the second.
    EXPECT_THAT(lines[1], HasSubstr("[INFO]"));
  }
  stop = true;
  stuck.join();
}

TEST_F(CancelAuditTest, RequestUriIsPathAndQuery) {
  struct {
    const char* url;
    const char* uri;
  } cases[] = {
      {"https://api.example:8443/v2/agents/a1/checkin?x=1&y=%20",
       "/v2/agents/a1/checkin?x=1&y=%20"},
      {"http://127.0.0.1:9/p", "/p"},
      {"http://host", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestUri(c.url), c.uri) << c.url;
}

// The transport cuts a request when its total time-out (the default 60 s here) has passed
// on the settings' clock, and audits the cut.
TEST_F(CancelAuditTest, TransportCutsARequestAtItsTotalTimeOutOnTheTestClock) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> first{true};
  LoopbackServer server;
  server.http().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    if (first.exchange(false)) entered.set_value();
    gate.wait_for(10s);
    res.set_content("late", "text/plain");
  });
  ASSERT_GT(server.Start(), 0);
  ManualClock clock;
  TransportSettings settings;
  settings.clock = &clock;
  SetTransport(settings);

  Request req;
  req.url = server.Url() + "/stall?n=1";
  auto running = std::async(std::launch::async, [&] { return Do(req); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  clock.Advance(59s);
  // Not yet: a second of the test clock is left.
  EXPECT_EQ(running.wait_for(400ms), std::future_status::timeout);
  clock.Advance(1s);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  Outcome out = running.get();
  release.set_value();
  EXPECT_EQ(out.kind, ErrorKind::kTimeout) << out.error.message();
  EXPECT_THAT(out.error.message(),
              HasSubstr("i/o timeout (timed out after the total time-out of 1m0s)"));
  auto lines = NewLines();
  ASSERT_EQ(With(lines, "[WARN]").size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(With(lines, "Cancelling request with uri \"/stall?n=1\"").size(), 1u);
  // Cancelling took no time on the test clock.
  EXPECT_EQ(With(lines, "Request with uri \"/stall?n=1\" successfully cancelled after 0s").size(),
            1u)
      << ::testing::PrintToString(lines);
  server.Stop();
}

}  // namespace
}  // namespace plx::http
