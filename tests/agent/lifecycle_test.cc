// Runs the built agent as a real process against the API stand-in on loopback and checks
// its life from start to exit: the orderly stop, the stop with a hanging API, the process
// lock and the supervisor's exemption, the start-up failures of the listeners, the run
// directory in the Unix socket path, and the robust runner's restart and give-up.
//
// The test build of the program (plx-aggregator-e2e) runs a faster clock or fails a task
// on request; everything else is the product's code path. Bounds are generous: the machine
// may be loaded.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compress/gzip.h"
#include "core/sanitizer.h"
#include "core/thread_priority.h"
#include "proc/child_process.h"
#include "standin.h"
#include "support/loopback_port.h"
#include "support/read_file.h"

namespace plx::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;
using test_support::FreeUdpPort;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kStartLimit = 60s;  // start-up to running, on a loaded machine
constexpr auto kExitLimit = 60s;   // a signal or a failure to the exit

void SendUdp(int port, const std::string& datagram) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

// The answer of the agent's status socket at `path` to a status request, read to its end;
// empty when the socket cannot be reached.
std::string AskStatus(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, "status\n", 7, MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, n);
  }
  ::close(fd);
  return answer;
}

// Whether the process has a handler installed for `sig` (the caught mask in /proc): the
// agent installs its stop handlers last, once every task runs.
bool Catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (sig - 1)) & 1;
  }
  return false;
}

// Each thread's name and nice value, "name=nice", sorted, from /proc.
std::vector<std::string> ThreadNices(pid_t pid) {
  std::vector<std::string> out;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator(tasks, ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    // The fields after the name, which may hold spaces, start at its closing parenthesis;
    // the nice value is the 17th of them.
    const size_t end = stat.rfind(')');
    if (name.empty() || end == std::string::npos) continue;  // the thread ended meanwhile
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    for (int i = 0; i < 17 && fields >> field; ++i) {
    }
    out.push_back(name + "=" + field);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("agent_lifecycle_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    conf_ = (dir_ / "agent.conf").string();
    std::ofstream(conf_) << "{}";
  }
  void TearDown() override {
    if (api_) api_->Stop();
    fs::remove_all(dir_);
  }

  void StartApi(standin::Options o = {}) {
    o.quiet = true;
    api_ = std::make_unique<standin::StandIn>(std::move(o), [](const std::string&) {});
    ASSERT_TRUE(api_->Start().ok());
  }

  // Options of a run in the test's folder against the stand-in, with only a text listener
  // on `textPort`; `extra` options follow (and win).
  std::vector<std::string> Args(int textPort, uint64_t host = 42,
                                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> a = {
        "-api-token=tok",
        "-host-id=" + std::to_string(host),
        "-api-uri=" + api_->BaseUrl(),
        "-fetch-config=false",
        "-log-type=stderr",
        "-lock-dir=" + (dir_ / "lock").string(),
        "-run-dir=" + (dir_ / "run").string(),
        "-save-file=" + (dir_ / "state.dat").string(),
        "-aggr-uri=" + (textPort > 0 ? "127.0.0.1:" + std::to_string(textPort) : ""),
        "-aggr-bin-uri=",
        "-aggr-unix-bin-uri="};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  std::unique_ptr<ChildProcess> Spawn(const char* binary, const std::vector<std::string>& args,
                                      std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("PLX_CONFIG_FILE=" + conf_);
    auto child = std::make_unique<ChildProcess>(
        argv, env, std::vector<std::string>{"__PLX_SUPERVISOR", "PLX_HOST_ID", "PLX_API_TOKEN"});
    EXPECT_TRUE(child->started());
    return child;
  }

  // Waits until the agent handles stop signals, that is until its pipeline runs; false
  // when it exited or the limit passed first.
  static bool AwaitRunning(ChildProcess& child) {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (child.Wait(0ms).has_value()) return false;
      if (Catches(child.pid(), SIGTERM)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Reads the agent's output until standard error holds `needle`; false when the agent
  // exited or the limit passed first.
  static bool AwaitStderr(ChildProcess& child, std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (child.Stderr().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || child.Wait(100ms).has_value()) {
        return child.Stderr().find(needle) != std::string::npos;
      }
    }
    return true;
  }

  // Like AwaitStderr, until `needle` appears `times` times.
  static bool AwaitStderrCount(ChildProcess& child, std::string_view needle, int times) {
    const auto count = [&] {
      const std::string err = child.Stderr();
      int n = 0;
      for (size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) {
        ++n;
      }
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (count() < times) {
      if (std::chrono::steady_clock::now() >= deadline || child.Wait(100ms).has_value()) {
        return count() >= times;
      }
    }
    return true;
  }

  fs::path dir_;
  std::string conf_;
  std::unique_ptr<standin::StandIn> api_;
};

TEST_F(LifecycleTest, StopSignalSavesTheStateAndExitsZero) {
  StartApi();
  const int port = FreeUdpPort();
  auto agent = Spawn(PLX_AGENT_BINARY, Args(port));
  ASSERT_TRUE(AwaitRunning(*agent)) << agent->Stderr();
  // Observations keep arriving until the stop, so some are in the accumulator then.
  for (int i = 0; i < 20; ++i) {
    SendUdp(port, "lifecycle.requests 3 c\n");
    std::this_thread::sleep_for(50ms);
  }
  agent->Signal(SIGTERM);
  const auto status = agent->Wait(kExitLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << agent->Stderr();
  EXPECT_THAT(agent->Stderr(),
              HasSubstr("plx-aggregator version 1.0.0 starting on [127.0.0.1:" +
                        std::to_string(port) + "  ], sending to " + api_->BaseUrl()));
  EXPECT_THAT(agent->Stderr(), HasSubstr("plx-aggregator version 1.0.0 exiting on terminated "
                                         "[event:sent] [extra:clean]"));
  auto state = compress::Gunzip(test_support::ReadWholeFile(dir_ / "state.dat"));
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_THAT(state.value(), HasSubstr("lifecycle.requests"));
  // The start-up event, the check-in and the shutdown event reached the API.
  EXPECT_GE(api_->Count("events"), 2);
  EXPECT_GE(api_->Count("checkin"), 1);
}

TEST_F(LifecycleTest, StopWithTheSeriesPostHangingEndsWithinTheBudgetNamingTheStage) {
  standin::Options o;
  o.delay.push_back({"/metrics/series", 0, 120s});
  StartApi(o);
  const int port = FreeUdpPort();
  // Ten times faster, starting two seconds before a minute ends: within a few real seconds
  // the minute is cut, its tick comes and the sender is inside the hanging post.
  const auto now = std::chrono::system_clock::now().time_since_epoch() / 1s;
  const auto wallStart = (now / 60 + 1) * 60 - 2;
  auto agent = Spawn(PLX_AGENT_E2E_BINARY, Args(port),
                     {"PLX_E2E_TIME_SCALE=10", "PLX_E2E_WALL_START=" + std::to_string(wallStart)});
  ASSERT_TRUE(AwaitRunning(*agent)) << agent->Stderr();
  for (int i = 0; i < 10; ++i) {
    SendUdp(port, "lifecycle.hang 1 c\n");
    std::this_thread::sleep_for(20ms);
  }
  // The minute ends after 0.2 s and is cut 0.5 s later; its unit then goes to the sender at
  // the next minute tick (within 6 s) or at the stop, and the post hangs either way.
  ASSERT_TRUE(AwaitStderr(*agent, "flushed 1 observation intervals")) << agent->Stderr();
  std::this_thread::sleep_for(1s);
  const auto signalled = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  const auto status = agent->Wait(kExitLimit);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << agent->Stderr();
  EXPECT_THAT(agent->Stderr(), HasSubstr("exiting on terminated [event:sent] "
                                         "[extra:timeout:senderExited]"));
  // The budget is 5.5 s of the agent's clock (0.55 s here); a loaded machine may add more.
  EXPECT_LT(took, 10s);
  EXPECT_EQ(api_->Count("series"), 0);
}

// A stop that comes while a finished minute is still being cut into matrices: that minute
// reaches the API before the agent exits, instead of arriving at a dispatcher that has
// already made its final delivery.
TEST_F(LifecycleTest, StopWhileAMinuteIsBeingCutStillDeliversThatMinute) {
  standin::Options o;
  o.store_dir = (dir_ / "store").string();
  StartApi(o);
  const int port = FreeUdpPort();
  // The real pace, starting a few seconds before a minute ends; every snapshot is held for
  // 1.5 s on the worker, well inside the stop budget.
  const auto now = std::chrono::system_clock::now().time_since_epoch() / 1s;
  const auto boundary = (now / 60 + 1) * 60;
  auto agent = Spawn(
      PLX_AGENT_E2E_BINARY, Args(port),
      {"PLX_E2E_WALL_START=" + std::to_string(boundary - 3), "PLX_E2E_SNAPSHOT_HOLD_MS=1500"});
  ASSERT_TRUE(AwaitRunning(*agent)) << agent->Stderr();
  SendUdp(port, "lifecycle.inflight 1 c\n");
  // The first snapshot comes with the first tick after start-up; the second cuts the
  // minute that ends at `boundary`, five seconds after it.
  ASSERT_TRUE(AwaitStderrCount(*agent, "plx-aggregator-e2e: snapshot held at ", 2))
      << agent->Stderr();
  agent->Signal(SIGTERM);
  const auto status = agent->Wait(kExitLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << agent->Stderr();
  EXPECT_THAT(agent->Stderr(), HasSubstr("[extra:clean]"));
  EXPECT_THAT(agent->Stderr(), Not(HasSubstr("newMatrix discarded")));
  EXPECT_GE(api_->Count("series"), 1);
  // The own beacon is in every minute: the minute held in flight is the one posted.
  const std::string posted = test_support::ReadWholeFile(dir_ / "store" / standin::kSeriesFile);
  EXPECT_THAT(posted, HasSubstr("agents.plx_aggregator.beacon")) << agent->Stderr();
}

TEST_F(LifecycleTest, SecondInstanceExitsFiveWhileASupervisedOneAndAnotherHostRun) {
  StartApi();
  auto first = Spawn(PLX_AGENT_BINARY, Args(FreeUdpPort()));
  ASSERT_TRUE(AwaitRunning(*first)) << first->Stderr();

  auto second = Spawn(PLX_AGENT_BINARY, Args(FreeUdpPort()));
  const auto secondStatus = second->Wait(kExitLimit);
  ASSERT_TRUE(secondStatus.has_value());
  EXPECT_EQ(*secondStatus, 5);
  EXPECT_THAT(second->Stderr(), HasSubstr("another instance appears to be running\n"));
  EXPECT_THAT(second->Stderr(), Not(HasSubstr("starting on")));

  // An empty marker counts as absent.
  auto emptyMarker = Spawn(PLX_AGENT_BINARY, Args(FreeUdpPort()), {"__PLX_SUPERVISOR="});
  const auto emptyStatus = emptyMarker->Wait(kExitLimit);
  ASSERT_TRUE(emptyStatus.has_value());
  EXPECT_EQ(*emptyStatus, 5);

  auto supervised = Spawn(PLX_AGENT_BINARY, Args(FreeUdpPort()), {"__PLX_SUPERVISOR=1"});
  auto otherHost = Spawn(PLX_AGENT_BINARY, Args(FreeUdpPort(), 43));
  EXPECT_TRUE(AwaitRunning(*supervised)) << supervised->Stderr();
  EXPECT_TRUE(AwaitRunning(*otherHost)) << otherHost->Stderr();

  // Once the holder has gone, the lock file is taken again.
  first->Signal(SIGTERM);
  const auto firstStatus = first->Wait(kExitLimit);
  ASSERT_TRUE(firstStatus.has_value());
  EXPECT_EQ(*firstStatus, 0);
  auto next = Spawn(PLX_AGENT_BINARY, Args(FreeUdpPort()));
  EXPECT_TRUE(AwaitRunning(*next)) << next->Stderr();

  for (ChildProcess* c : {supervised.get(), otherHost.get(), next.get()}) {
    c->Signal(SIGTERM);
    const auto s = c->Wait(kExitLimit);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, 0) << c->Stderr();
  }
  EXPECT_TRUE(fs::exists(dir_ / "lock" / "plx-aggregator_42"));
  EXPECT_TRUE(fs::exists(dir_ / "lock" / "plx-aggregator_43"));
}

TEST_F(LifecycleTest, ListenerFailuresEndStartUpWithStatusOne) {
  StartApi();
  // A port held by someone else.
  const int busy = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busyAddr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  struct Case {
    std::vector<std::string> extra;
    std::string want;
  };
  const Case cases[] = {
      {{}, "[FATAL] pid["},  // no listener at all: checked below
      {{"-aggr-unix-bin-uri=relative/ipc.gob"},
       "binary UDS uri must start with / and end in .gob: relative/ipc.gob"},
      {{"-aggr-unix-bin-uri=/tmp/ipc.sock"},
       "binary UDS uri must start with / and end in .gob: /tmp/ipc.sock"},
      {{"-aggr-unix-bin-uri=.gob"}, "binary UDS uri must start with / and end in .gob: .gob"},
      {{"-aggr-uri=" + busyAddr}, busyAddr},
      {{"-aggr-bin-uri=" + busyAddr}, busyAddr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "none" : c.extra[0]);
    auto agent = Spawn(PLX_AGENT_BINARY, Args(0, 42, c.extra));
    const auto status = agent->Wait(kExitLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(agent->Stderr(), HasSubstr("[FATAL] pid["));
    EXPECT_THAT(agent->Stderr(), HasSubstr(c.want));
    if (c.extra.empty()) {
      EXPECT_THAT(agent->Stderr(), HasSubstr("no listening URIs"));
    }
    // Start-up got that far: the start line was logged first.
    EXPECT_THAT(agent->Stderr(), HasSubstr("starting on"));
  }
  ::close(busy);
}

// In a fresh run directory as on every later start: the agent makes the socket folder
// (owner and group only) before it opens the listeners.
TEST_F(LifecycleTest, UnixSocketPathTakesTheRunDirectory) {
  StartApi();
  const fs::path folder = dir_ / "run" / "plx-aggregator";
  for (const char* start : {"first start", "second start"}) {
    SCOPED_TRACE(start);
    auto agent = Spawn(PLX_AGENT_BINARY,
                       Args(0, 42, {"-aggr-unix-bin-uri={RUNDIR}/plx-aggregator/ipc.gob"}));
    ASSERT_TRUE(AwaitRunning(*agent)) << agent->Stderr();
    EXPECT_TRUE(fs::is_socket(folder / "ipc.gob")) << agent->Stderr();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    agent->Signal(SIGINT);
    const auto status = agent->Wait(kExitLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    // The start line shows the option as configured.
    EXPECT_THAT(agent->Stderr(), HasSubstr("starting on [  {RUNDIR}/plx-aggregator/ipc.gob]"));
    EXPECT_THAT(agent->Stderr(), HasSubstr("exiting on interrupt [event:sent] [extra:clean]"));
    EXPECT_FALSE(fs::exists(folder / "ipc.gob"));  // removed at the exit
  }
}

// While the API takes its time over the first requests after the lock (the configuration
// report, the check-in), datagrams sent to the agent wait in its socket buffers: they are
// read once the listeners run, and the state saved at the stop holds them.
TEST_F(LifecycleTest, DatagramsSentWhileTheApiHangsAtStartUpArrive) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* delayedPath;
    const char* delayedKind;  // the stand-in's name for the delayed request
  };
  const Case cases[] = {
      {"configuration report",
       {"-fetch-config=true"},
       "/hosts/*/agents/*/config/current",
       "config-report"},
      {"check-in", {}, "/hosts/*/agents/*/checkin", "checkin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::Options o;
    o.delay.push_back({c.delayedPath, 0, 3s});
    StartApi(o);
    const int port = FreeUdpPort();
    auto agent = Spawn(PLX_AGENT_BINARY, Args(port, 42, c.extra));
    ASSERT_TRUE(AwaitStderr(*agent, "starting on")) << agent->Stderr();
    // Until the delayed request has been answered the read tasks cannot be running.
    int sent = 0;
    while (api_->Count(c.delayedKind) == 0 && !agent->Wait(0ms).has_value()) {
      SendUdp(port, "lifecycle.early 1 c\n");
      ++sent;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(sent, 5);  // the delay was under way for most of them
    ASSERT_TRUE(AwaitRunning(*agent)) << agent->Stderr();
    agent->Signal(SIGTERM);
    const auto status = agent->Wait(kExitLimit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << agent->Stderr();
    auto state = compress::Gunzip(test_support::ReadWholeFile(dir_ / "state.dat"));
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_NE(state.value().find("lifecycle.early"), std::string::npos)
        << "none of " << sent << " datagrams arrived\n"
        << agent->Stderr();
    api_->Stop();
    fs::remove(dir_ / "state.dat");
  }
}

// A host that lets the agent start no more threads (here: its user's process limit, set
// once the agent runs): a status request it has no task for is refused, the agent goes on
// taking input, and the stop still drains the pipeline and saves the state.
TEST_F(LifecycleTest, NoThreadLeftStopStillSavesState) {
  // The process limit does not bind the superuser: the agent runs as another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the agent as another user";
  // Run as that user; only the same user may lower the limit of a running process.
  const auto asNobody = [](std::vector<std::string> command) {
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  };
  StartApi();
  fs::permissions(dir_, fs::perms::all);  // the agent makes its files in here
  const int port = FreeUdpPort();
  std::vector<std::string> command = {PLX_AGENT_BINARY};
  for (const std::string& a : Args(port)) command.push_back(a);
  auto agent = Spawn("/usr/bin/setpriv", asNobody(command));
  ASSERT_TRUE(AwaitRunning(*agent)) << agent->Stderr();
  const std::string statusPath = (dir_ / "run" / "plx-aggregator" / "status-42.sock").string();
  ASSERT_THAT(AskStatus(statusPath), HasSubstr("\"version\"")) << agent->Stderr();

  // Every start fails from here on: the user already has more than one task.
  auto limit =
      Spawn("/usr/bin/setpriv",
            asNobody({"/usr/bin/prlimit", "--pid=" + std::to_string(agent->pid()), "--nproc=1:1"}));
  ASSERT_EQ(limit->Wait(kExitLimit), 0) << limit->Stderr();
  SendUdp(port, "lifecycle.before 3 c\n");
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(AskStatus(statusPath), HasSubstr("busy: no task to answer with"));
  }
  SendUdp(port, "lifecycle.after 3 c\n");
  ASSERT_TRUE(AwaitStderr(*agent, "status: cannot answer a request: start thread: "))
      << agent->Stderr();
  EXPECT_FALSE(agent->Wait(500ms).has_value()) << agent->Stderr();

  agent->Signal(SIGTERM);
  const auto status = agent->Wait(kExitLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << agent->Stderr();
  EXPECT_THAT(agent->Stderr(), HasSubstr("running the shutdown routine on the signal task"));
  EXPECT_THAT(agent->Stderr(), HasSubstr("[extra:clean]"));
  auto state = compress::Gunzip(test_support::ReadWholeFile(dir_ / "state.dat"));
  ASSERT_TRUE(state.ok()) << state.error().message() << agent->Stderr();
  EXPECT_THAT(state.value(), HasSubstr("lifecycle.before"));
  EXPECT_THAT(state.value(), HasSubstr("lifecycle.after"));
}

// Under a host's cap on address space (256 MiB) the agent starts, takes input, answers and
// stops as ever. Sanitizer builds reserve terabytes of address space up front: there the
// cap cannot apply, and the test skips itself.
TEST_F(LifecycleTest, RunsUnderAnAddressSpaceLimit) {
  if (core::kSanitizerAllocator) GTEST_SKIP() << "a sanitizer runtime needs more address space";
  StartApi();
  const int port = FreeUdpPort();
  std::vector<std::string> args = {"--as=268435456", "--", PLX_AGENT_BINARY};
  for (const std::string& a : Args(port)) args.push_back(a);
  auto agent = Spawn("/usr/bin/prlimit", args);
  ASSERT_TRUE(AwaitRunning(*agent)) << agent->Stderr();
  SendUdp(port, "lifecycle.capped 1 c\n");
  const std::string statusPath = (dir_ / "run" / "plx-aggregator" / "status-42.sock").string();
  EXPECT_THAT(AskStatus(statusPath), HasSubstr("\"version\""));
  // Idle for a while: the tasks' periodic work (ticks, check-ins, snapshots) runs meanwhile.
  EXPECT_FALSE(agent->Wait(3s).has_value()) << agent->Stderr();
  agent->Signal(SIGTERM);
  const auto status = agent->Wait(kExitLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << agent->Stderr();
  EXPECT_THAT(agent->Stderr(), HasSubstr("[event:sent] [extra:clean]"));
  auto state = compress::Gunzip(test_support::ReadWholeFile(dir_ / "state.dat"));
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_THAT(state.value(), HasSubstr("lifecycle.capped"));
}

// Building, packing and posting units, and cutting the minute, yield the core to the
// listeners and the accumulation loop; each of those tasks may start threads of its own,
// which run at its priority. Free memory goes back to the system at the input's priority
// (it holds locks the input path takes).
TEST_F(LifecycleTest, BackgroundTasksRunBelowTheInputPath) {
  StartApi();
  auto agent = Spawn(PLX_AGENT_BINARY, Args(FreeUdpPort()));
  ASSERT_TRUE(AwaitRunning(*agent)) << agent->Stderr();
  const int low = std::min(core::ThreadNiceValue() + core::kBackgroundNiceSteps, 19);
  const auto expected = [&](const std::vector<std::string>& threads) {
    int background = 0;
    int input = 0;
    for (const std::string& t : threads) {
      const std::string name = t.substr(0, t.find('='));
      const int nice = std::stoi(t.substr(t.find('=') + 1));
      if (name == "dispatcher" || name == "sender" || name == "snapshot") {
        if (nice != low) return false;
        ++background;
      } else if (name == "ReceiveMessages" || name == "accumulate" || name == "free-memory") {
        if (nice != core::ThreadNiceValue()) return false;
        ++input;
      }
    }
    return background >= 3 && input >= 3;
  };
  // A task's thread lowers its priority as it starts, a moment after the agent runs.
  std::vector<std::string> threads = ThreadNices(agent->pid());
  for (int i = 0; i < 100 && !expected(threads); ++i) {
    std::this_thread::sleep_for(50ms);
    threads = ThreadNices(agent->pid());
  }
  EXPECT_TRUE(expected(threads)) << ::testing::PrintToString(threads) << " background at " << low;
  agent->Signal(SIGTERM);
  const auto status = agent->Wait(kExitLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << agent->Stderr();
}

TEST_F(LifecycleTest, FailingTaskIsRunAgainAndTheAgentStopsCleanly) {
  StartApi();
  auto agent = Spawn(PLX_AGENT_E2E_BINARY, Args(FreeUdpPort()),
                     {"PLX_E2E_FAIL_TASK=dispatcher", "PLX_E2E_FAIL_RUNS=2"});
  ASSERT_TRUE(AwaitRunning(*agent)) << agent->Stderr();
  // Two failures a little apart stay far below the give-up point (the average reads 0
  // for the first ten).
  ASSERT_TRUE(AwaitStderr(*agent, "(run 2)")) << agent->Stderr();
  EXPECT_THAT(agent->Stderr(), HasSubstr("[robustly] injected failure in dispatcher (run 1)"));
  EXPECT_THAT(agent->Stderr(), HasSubstr("[robustly] injected failure in dispatcher (run 2)"));
  // The third run is the one that takes the stop: the sender can only end once the
  // dispatcher has closed its queue.
  agent->Signal(SIGTERM);
  const auto status = agent->Wait(kExitLimit);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(agent->Stderr(), HasSubstr("[extra:clean]"));
  EXPECT_THAT(agent->Stderr(), Not(HasSubstr("(run 3)")));
}

TEST_F(LifecycleTest, TaskFailingPastTheRateLimitEndsTheProcess) {
  StartApi();
  auto agent = Spawn(PLX_AGENT_E2E_BINARY, Args(FreeUdpPort(), 42, {"-robust-timeout=1s"}),
                     {"PLX_E2E_FAIL_TASK=sendEvents", "PLX_E2E_FAIL_RUNS=1000000"});
  const auto status = agent->Wait(kExitLimit);
  ASSERT_TRUE(status.has_value()) << agent->Stderr();
  EXPECT_EQ(*status, 125);
  EXPECT_THAT(agent->Stderr(), HasSubstr("[FATAL] pid["));
  EXPECT_THAT(agent->Stderr(), HasSubstr("giving up after "));
  EXPECT_THAT(agent->Stderr(), HasSubstr("[robustly] injected failure in sendEvents (run 1)"));
}

}  // namespace
}  // namespace plx::agent
