#include "checkin/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/client.h"
#include "checkin/ident.h"
#include "checkin/startup.h"
#include "core/mutex.h"
#include "http/testing/loopback_server.h"
#include "http/transport.h"
#include "log/log.h"
#include "support/manual_clock.h"

namespace plx::checkin {
namespace {

using plx::testing::LoopbackServer;
using plx::testing::RequestLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// 2023-11-14 22:13:20 UTC, a whole minute plus 20 s.
constexpr std::chrono::system_clock::time_point kT0{std::chrono::seconds(1700000000)};

// Sends the process-wide log to a file of a fresh directory and reads it back.
class LogCapture {
 public:
  LogCapture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plx-checkin-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/agent.log";
    EXPECT_TRUE(log::UseLogfile(path_).ok());
  }
  ~LogCapture() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<std::string> Lines(std::string_view containing) const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(containing) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::string dir_;
  std::string path_;
};

TEST(IdentTest, IDFromStringIsTheBigEndianHeadOfTheMd5Digest) {
  EXPECT_EQ(IDFromString(""), 0xd41d8cd98f00b204u);
  EXPECT_EQ(IDFromString("abc"), 0x900150983cd24fb0u);
}

TEST(IdentTest, RandIsLowerCaseHex) {
  std::string a = Rand();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, Rand());
  EXPECT_EQ(Rand(4).size(), 8u);
}

TEST(ShaOfTest, TextAfterTheLastBlankUnlessItIsTheFirstCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"x abc123", "abc123"},
      {"1.0 (2024) deadbeef", "deadbeef"},
      {"xabc", ""},
      {" abc", ""},
      {"", ""},
      {"v1 ", ""},
  };
  for (const auto& [build, sha] : cases) EXPECT_EQ(ShaOf(build), sha) << build;
}

class StateTest : public ::testing::Test {
 protected:
  std::string Status(const std::string& name) {
    for (const auto& t : reg_.Tasks())
      if (t.Name == name) return t.Status;
    return "";
  }
  test_support::ManualClock clock_{kT0};
  Registry reg_{clock_};
};

TEST_F(StateTest, ExitEndsAfterTheLastReport) {
  struct Case {
    const char* name;
    std::function<void(State&)> reports;
    const char* want;
  };
  const Case cases[] = {
      {"none", [](State&) {}, "ExitedOK"},
      {"ok", [](State& s) { s.Ok(); }, "ExitedOK"},
      {"warn", [](State& s) { s.Warn("slow"); }, "ExitedWarn"},
      {"warn then ok", [](State& s) { s.Warn("slow"), s.Ok(); }, "ExitedOK"},
      {"error", [](State& s) { s.Error("broken"); }, "Exited"},
      {"cond false", [](State& s) { s.CondOk(false); }, "Exited"},
      {"cond true", [](State& s) { s.CondOk(true); }, "ExitedOK"},
  };
  for (const Case& c : cases) {
    auto st = reg_.Start(c.name);
    EXPECT_EQ(Status(c.name), "Started");
    c.reports(*st);
    st->Exit();
    EXPECT_EQ(Status(c.name), c.want) << c.name;
  }
  EXPECT_EQ(reg_.Update("timed out", "Timeout", ""), "Timeout");
  EXPECT_EQ(reg_.Update("timed out", "Exited", ""), "Exited");
  EXPECT_EQ(reg_.Update("never seen", "Exited", ""), "ExitedOK");
}

TEST_F(StateTest, ATaskFailingThroughAnExceptionEndsExited) {
  auto st = reg_.Start("failing");
  std::vector<std::string> seen;
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  st->Ok();
  try {
    ExitGuard guard(st);
    throw std::runtime_error("task body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THAT(seen, ElementsAre("OK", "Error", "Exited"));
  EXPECT_EQ(Status("failing"), "Exited");
}

TEST_F(StateTest, ReportsAfterExitAreProgrammingErrors) {
  auto st = reg_.Start("done");
  st->Exit();
  try {
    st->Ok();
    FAIL() << "no error";
  } catch (const core::ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "checkin OK for exited done");
  }
  EXPECT_THROW(st->Warn("x"), core::ProgrammingError);
  EXPECT_EQ(Status("done"), "ExitedOK");
  EXPECT_EQ(st->Get(), "ExitedOK");
}

TEST_F(StateTest, EntriesCarryMessageAndTime) {
  auto st = reg_.Start("sender");
  clock_.Advance(5s);
  st->Warn("backlog growing");
  auto tasks = reg_.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0], (api::AgentTaskStatus{"sender", "Warn", "backlog growing", 1700000005}));
}

TEST_F(StateTest, WatchdogMarksSilenceOnceAndWarnsAtMostOnceAMinute) {
  LogCapture logs;
  core::Mutex mu;
  std::vector<std::string> seen;
  auto st = reg_.StartWithTimeout("accum", 10s);
  st->Subscribe([&](const std::string& s) {
    core::MutexLock lk(mu);
    seen.push_back(s);
  });
  auto timeouts = [&] {
    core::MutexLock lk(mu);
    return std::count(seen.begin(), seen.end(), "Timeout");
  };
  auto warnings = [&] { return logs.Lines("checkin timeout for accum").size(); };
  ASSERT_TRUE(clock_.AwaitWaits(1));

  // A task reporting every second for half a minute never times out.
  for (int i = 0; i < 30; ++i) {
    clock_.Advance(1s);
    st->Ok();
  }
  // Silent from kT0 + 30 s on. Each step lets the watchdog look and sleep again.
  auto step = [&](std::chrono::seconds d) {
    size_t w = clock_.Waits();
    clock_.Advance(d);
    ASSERT_TRUE(clock_.AwaitWaits(w + 1));
  };
  step(10s);  // kT0 + 40 s: ten seconds of silence
  EXPECT_EQ(timeouts(), 1);
  EXPECT_EQ(warnings(), 1u);
  EXPECT_EQ(st->Get(), "Timeout");
  for (int i = 0; i < 5; ++i) step(10s);  // up to kT0 + 90 s: still silent, no news
  EXPECT_EQ(timeouts(), 1);
  EXPECT_EQ(warnings(), 1u);
  step(10s);  // kT0 + 100 s: a minute after the first warning
  EXPECT_EQ(timeouts(), 1);
  EXPECT_EQ(warnings(), 2u);
  EXPECT_THAT(logs.Lines("checkin timeout for accum")[0], HasSubstr("[WARN]"));

  // The next report ends the silence; a new silence is marked again.
  clock_.Advance(5s);
  st->Ok();
  EXPECT_EQ(st->Get(), "OK");
  step(5s);  // kT0 + 110 s: five seconds of silence, the watchdog sleeps until the deadline
  EXPECT_EQ(timeouts(), 1);
  step(5s);
  EXPECT_EQ(timeouts(), 2);
  EXPECT_EQ(warnings(), 2u);  // the last warning was only 10 s ago
  st->Exit();
  EXPECT_EQ(st->Get(), "Exited");
}

TEST_F(StateTest, SettingTheWallClockBackDoesNotProlongASilence) {
  auto st = reg_.StartWithTimeout("accum", 10s);
  ASSERT_TRUE(clock_.AwaitWaits(1));
  const size_t waits = clock_.Waits();
  clock_.Advance(4s);
  clock_.StepWall(-1h);  // an hour back in the middle of the silence
  clock_.Advance(6s);    // ten seconds of silence have passed all the same
  ASSERT_TRUE(clock_.AwaitWaits(waits + 1));
  EXPECT_EQ(st->Get(), "Timeout");
  // What is reported keeps the wall clock's time.
  auto tasks = reg_.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].Ts, core::Ts::FromTime(clock_.Now()).sec);
  EXPECT_EQ(tasks[0].Ts, 1700000010u - 3600u);
  st->Exit();
}

// Virtual memory of this process in KiB, from the kernel's status file.
long VmSizeKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  ADD_FAILURE() << "no VmSize in /proc/self/status";
  return 0;
}

TEST_F(StateTest, ExitJoinsTheWatchdogAndTheRegistryLetsGoOfTheState) {
  // A task body run again and again, as the robust runner does after failures.
  constexpr int kCycles = 100;
  int held = 0;  // exited states something still holds
  auto cycle = [&] {
    auto st = reg_.StartWithTimeout("restarted", 10s);
    std::weak_ptr<State> weak = st;
    st->Ok();
    st->Exit();
    EXPECT_EQ(st->Get(), "ExitedOK");
    st.reset();
    if (!weak.expired()) ++held;
  };
  cycle();  // warms up the thread library's stack cache
  const long before = VmSizeKiB();
  for (int i = 0; i < kCycles; ++i) cycle();
  // A watchdog thread left unjoined keeps its stack mapped (megabytes each); joined
  // ones are reused. A tenth of the cycles' worth of 8 MiB stacks is the bound.
  EXPECT_LT(VmSizeKiB() - before, kCycles / 10 * 8 * 1024);
  EXPECT_EQ(held, 0);
}

TEST(NextCheckinTest, ASecondOfTheNextMinuteFixedByMinuteAndSeed) {
  // 12:00:37 UTC.
  core::Ts at(1700049637);
  ASSERT_EQ(at.sec % 60, 37u);
  std::set<uint32_t> seconds;
  for (uint32_t seed = 0; seed < 50; ++seed) {
    core::Ts next = NextCheckin(at, seed);
    EXPECT_GE(next.sec, 1700049660u);
    EXPECT_LE(next.sec, 1700049719u);
    EXPECT_EQ(next, NextCheckin(core::Ts(1700049659), seed));  // same minute, same second
    seconds.insert(next.sec);
  }
  EXPECT_GT(seconds.size(), 10u);  // hosts spread over the minute
  core::Ts whole(1700049660);
  EXPECT_EQ(NextCheckin(whole, 7).Floor(60), whole);  // a whole minute is not raised
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.http().Post(R"(/api/v2/hosts/(\d+)/agents/([^/]+)/checkin)",
                        [this](const httplib::Request& req, httplib::Response& res) {
                          log_.Add(req);
                          res.status = status_.load();
                        });
    ASSERT_GT(server_.Start(), 0);
    api::SetBaseURL(server_.Url() + "/api");
    client_ = api::NewClient("token-1");
  }
  void TearDown() override {
    http::SetTransport(http::TransportSettings{});
    server_.Stop();
  }
  nlohmann::json Body(size_t i) { return nlohmann::json::parse(log_.All().at(i).body); }

  LoopbackServer server_;
  RequestLog log_;
  std::atomic<int> status_{200};
  std::shared_ptr<api::Client> client_;
  test_support::ManualClock clock_{kT0};
};

TEST_F(SendTest, CheckInCarriesTheTemplateAndEveryTask) {
  LogCapture logs;
  Registry reg(clock_);
  reg.Setup("plx-aggregator", "1.2.3", "plx-aggregator 1.2.3 abc123", client_);
  auto a = reg.Start("accumulate");
  auto b = reg.Start("sender");
  b->Warn("slow API");
  a->Exit();
  clock_.Advance(30s);
  reg.Send(42);
  ASSERT_EQ(log_.Size(), 1u);
  EXPECT_EQ(log_.All()[0].path, "/api/v2/hosts/42/agents/plx-aggregator/checkin");
  nlohmann::json want = {
      {"pid", getpid()},
      {"version", "1.2.3"},
      {"started", 1700000000},
      {"sha", "abc123"},
      {"ts", 1700000030},
      {"tasks",
       {{{"name", "accumulate"}, {"status", "ExitedOK"}, {"event", ""}, {"ts", 1700000000}},
        {{"name", "sender"}, {"status", "Warn"}, {"event", "slow API"}, {"ts", 1700000000}}}}};
  EXPECT_EQ(Body(0), want);
  EXPECT_EQ(logs.Lines("checkin OK").size(), 1u);

  status_ = 202;
  reg.Send(42);
  EXPECT_EQ(logs.Lines("checkin failed with http status 202 202 Accepted").size(), 1u);
  status_ = 500;
  reg.Send(42);
  EXPECT_EQ(
      logs.Lines("checkin failed: HTTP Status Code: 500 Internal Server Error [sending").size(),
      1u);
}

TEST_F(SendTest, SendBeforeSetupIsAProgrammingError) {
  Registry reg(clock_);
  EXPECT_THROW(reg.Send(1), core::ProgrammingError);
}

TEST_F(SendTest, ScheduleChecksInAtTheHostsSecondOfEachMinute) {
  Registry reg(clock_);
  reg.Setup("plx-aggregator", "1.2.3", "b r", client_);
  auto ticks = core::MakeChan<ticker::Tick>(0);
  std::thread loop([&] { reg.SendLoop("token-1", 42, *ticks); });

  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1700049637));
  const core::Ts second = NextCheckin(core::Ts::FromTime(start), CheckinSeed("token-1", 42));
  // One tick a second from 12:00:37 to 12:01:59. Every tick goes twice: the second hand-over
  // returns only once the loop has finished with the first, so the clock moves only while
  // the loop waits.
  for (auto t = start; t < start + 83s; t += 1s) {
    clock_.Set(t);
    ASSERT_TRUE(ticks->Send(t));
    ASSERT_TRUE(ticks->Send(t));
  }
  ticks->Close();
  loop.join();
  ASSERT_EQ(log_.Size(), 2u);
  EXPECT_EQ(Body(0)["ts"], 1700049637);
  EXPECT_EQ(Body(1)["ts"], second.sec);
}

TEST_F(SendTest, LifecycleEventsArePostedOnce) {
  LogCapture logs;
  RequestLog events;
  std::atomic<int> status{200};
  server_.http().Post("/api/v2/events", [&](const httplib::Request& req, httplib::Response& res) {
    events.Add(req);
    res.status = status.load();
  });
  EXPECT_TRUE(SendStartupEvent(*client_, 42, "plx-aggregator", "1.2.3"));
  EXPECT_TRUE(SendShutdownEvent(*client_, 42, "received signal terminated"));
  ASSERT_EQ(events.Size(), 2u);
  auto up = nlohmann::json::parse(events.All()[0].body);
  EXPECT_EQ(up["type"], "Agent Startup");
  EXPECT_EQ(up["level"], "info");
  EXPECT_EQ(up["group"], "system");
  EXPECT_EQ(up["host"], 42);
  EXPECT_EQ(up["message"], "plx-aggregator starting version 1.2.3");
  EXPECT_EQ(up["uuid"].get<std::string>().size(), 32u);
  auto down = nlohmann::json::parse(events.All()[1].body);
  EXPECT_EQ(down["type"], "Agent Shutdown");
  EXPECT_EQ(down["message"], "received signal terminated");
  EXPECT_NE(up["uuid"], down["uuid"]);
  EXPECT_EQ(logs.Lines("sent agent startup event to API").size(), 1u);
  EXPECT_EQ(logs.Lines("sending shutdown event").size(), 1u);

  status = 503;
  EXPECT_FALSE(SendStartupEvent(*client_, 42, "plx-aggregator", "1.2.3"));
  EXPECT_FALSE(SendShutdownEvent(*client_, 42, "bye"));
  EXPECT_EQ(events.Size(), 4u);  // one attempt each, no retries
  EXPECT_EQ(logs.Lines("could not send agent startup event to API").size(), 1u);
  EXPECT_EQ(logs.Lines("could not send shutdown event: HTTP Status Code: 503").size(), 1u);
}

}  // namespace
}  // namespace plx::checkin
