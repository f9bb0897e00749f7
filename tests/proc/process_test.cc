// The process services in a real child process (proc_helper.cc): stop signals, the
// orderly exit and its budget, last-resort exits, SIGPIPE, the process lock and the
// runner's give-up, observed through exit statuses and output.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace plx::proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;

std::vector<std::string> Helper(std::vector<std::string> args) {
  args.insert(args.begin(), PLX_PROC_HELPER);
  return args;
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

#if defined(__SANITIZE_THREAD__)
#define PLX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLX_TSAN 1
#endif
#endif

// The thread-sanitizer runtime holds asynchronous signals back and replays them at points
// of its own; in a child built with it, about one stop signal in ten is never replayed
// and the child waits for ever. The orderly exit's concurrency is covered in-process
// (shutdown_test.cc); its behaviour as a process is tested in the other builds.
#if defined(PLX_TSAN)
#define SKIP_SIGNAL_DELIVERY_UNDER_TSAN() \
  GTEST_SKIP() << "asynchronous signal delivery is unreliable under the thread sanitizer"
#else
#define SKIP_SIGNAL_DELIVERY_UNDER_TSAN() (void)0
#endif

// Starts the signal-handling helper in `mode` and waits until its handler is installed.
std::unique_ptr<ChildProcess> StartSignals(const std::string& mode) {
  auto child = std::make_unique<ChildProcess>(Helper({"signals", mode}));
  EXPECT_TRUE(child->started());
  EXPECT_TRUE(child->WaitForStdout("ready\n")) << child->Stderr();
  return child;
}

TEST(OrderlyExit, EachStopSignalRunsTheShutdownAndExitsZero) {
  SKIP_SIGNAL_DELIVERY_UNDER_TSAN();
  struct Case {
    int sig;
    const char* name;
  };
  for (Case c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}, Case{SIGHUP, "hangup"}}) {
    auto child = StartSignals("clean");
    child->Signal(c.sig);
    EXPECT_EQ(child->Wait(), 0) << c.name;
    EXPECT_NE(child->Stdout().find("routine: " + std::to_string(c.sig) + "\n"), std::string::npos);
    EXPECT_NE(child->Stdout().find(std::string("event: plx-aggregator 1.2.3 stopped: signal "
                                               "received (") +
                                   c.name + ")\n"),
              std::string::npos)
        << child->Stdout();
    std::string line = "[INFO] pid[" + std::to_string(child->pid()) +
                       "] plx-aggregator version 1.2.3 exiting on " + c.name +
                       " [event:sent] [extra:clean]\n";
    EXPECT_NE(child->Stderr().find(line), std::string::npos) << child->Stderr();
  }
}

TEST(OrderlyExit, RoutineOutcomesInTheSummaryLine) {
  SKIP_SIGNAL_DELIVERY_UNDER_TSAN();
  struct Case {
    const char* mode;
    const char* tail;
  };
  for (Case c : {Case{"dirty", "exiting on terminated [event:sent] [extra:dirty]\n"},
                 Case{"panic", "exiting on terminated [event:sent] [extra:panic]\n"},
                 Case{"no-routine", "exiting on terminated [event:sent] \n"}}) {
    auto child = StartSignals(c.mode);
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(), 0) << c.mode;
    EXPECT_NE(child->Stderr().find(c.tail), std::string::npos) << c.mode << ": " << child->Stderr();
  }
}

TEST(OrderlyExit, APanickingRoutineIsLoggedWithItsStack) {
  SKIP_SIGNAL_DELIVERY_UNDER_TSAN();
  auto child = StartSignals("panic");
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(), 0);
  const std::string& err = child->Stderr();
  size_t at = err.find("EXIT CLEANUP PANIC: cleanup went wrong\n");
  ASSERT_NE(at, std::string::npos) << err;
  // The stack follows on the next lines, before the summary line.
  size_t summary = err.find("exiting on terminated");
  ASSERT_NE(summary, std::string::npos);
  EXPECT_GT(CountOf(err.substr(at, summary - at), "\n"), 2) << err;
}

// The budget runs on the real clock here: the child exits 5.5 s after the signal at
// the earliest, and well before the generous upper bound.
TEST(OrderlyExit, TheBudgetEndsAStuckShutdownAndNamesWhatWasRunning) {
  SKIP_SIGNAL_DELIVERY_UNDER_TSAN();
  struct Case {
    const char* mode;
    const char* tail;
  };
  for (Case c : {Case{"stuck", "[event:sent] [extra:timeout:senderExited]\n"},
                 Case{"event-hang", "[event:timeout] [extra:clean]\n"}}) {
    auto child = StartSignals(c.mode);
    auto sent = std::chrono::steady_clock::now();
    child->Signal(SIGTERM);
    EXPECT_EQ(child->Wait(30s), 0) << c.mode << ": " << child->Stdout() << child->Stderr();
    auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_GE(took, 5400ms) << c.mode;
    EXPECT_LT(took, 20s) << c.mode;
    EXPECT_NE(child->Stderr().find(std::string("exiting on terminated ") + c.tail),
              std::string::npos)
        << c.mode << ": " << child->Stderr();
  }
}

TEST(OrderlyExit, AFurtherSignalDuringShutdownChangesNothing) {
  SKIP_SIGNAL_DELIVERY_UNDER_TSAN();
  auto child = StartSignals("slow");
  child->Signal(SIGINT);
  ASSERT_TRUE(child->WaitForStdout("routine: "));
  child->Signal(SIGINT);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(CountOf(child->Stdout(), "routine: "), 1) << child->Stdout();
  EXPECT_EQ(CountOf(child->Stderr(), "exiting on"), 1) << child->Stderr();
  EXPECT_NE(child->Stderr().find("exiting on interrupt [event:sent] [extra:clean]"),
            std::string::npos)
      << child->Stderr();
}

TEST(OrderlyExit, AFatalExitMessageTurnsTheExitFatal) {
  SKIP_SIGNAL_DELIVERY_UNDER_TSAN();
  auto child = StartSignals("fatal-msg");
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_NE(child->Stderr().find("[FATAL] pid[" + std::to_string(child->pid()) +
                                 "] state file lost;\n plx-aggregator version 1.2.3 exiting on "
                                 "FATAL [event:sent] [extra:clean]\n"),
            std::string::npos)
      << child->Stderr();
}

TEST(LastResortExits, FatallnExitsWithItsStatusAndOneLineWithThePid) {
  struct Case {
    int status;
    int level;
    bool written;
  };
  // The pid is there at every level (ERROR is below the levels that normally show it);
  // with logging disabled nothing is written but the status stays.
  for (Case c : {Case{3, 4, true}, Case{7, 2, true}, Case{4, 0, false}}) {
    ChildProcess child(Helper({"fatalln", std::to_string(c.status), std::to_string(c.level)}));
    EXPECT_EQ(child.Wait(), c.status);
    std::string line =
        "[FATAL] pid[" + std::to_string(child.pid()) + "] api-token flag required.\n";
    if (c.written) {
      EXPECT_NE(child.Stderr().find(line), std::string::npos) << child.Stderr();
      EXPECT_EQ(CountOf(child.Stderr(), "\n"), 1) << child.Stderr();
    } else {
      EXPECT_EQ(child.Stderr(), "");
    }
  }
}

TEST(LastResortExits, CatchPanicEndsWith125AndTheFailure) {
  ChildProcess child(Helper({"catch-panic"}));
  EXPECT_EQ(child.Wait(), 125);
  EXPECT_NE(child.Stderr().find("[FATAL] pid[" + std::to_string(child.pid()) +
                                "] PANIC: main task broke "),
            std::string::npos)
      << child.Stderr();

  ChildProcess normal(Helper({"catch-return"}));
  EXPECT_EQ(normal.Wait(), 9);
  EXPECT_EQ(normal.Stderr(), "");
}

TEST(LastResortExits, SigpipeNeverEndsTheProcess) {
  ChildProcess child(Helper({"sigpipe"}));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.Stdout(), "write: broken pipe\nalive\n");
}

TEST(RobustRunner, GivingUpEndsTheProcessWith125) {
  ChildProcess child(Helper({"give-up"}));
  EXPECT_EQ(child.Wait(), 125);
  EXPECT_NE(child.Stderr().find("] giving up after "), std::string::npos) << child.Stderr();
  EXPECT_NE(child.Stderr().find(" errors at "), std::string::npos);
  EXPECT_EQ(child.Stdout(), "");
}

class ProcessLock : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("plx-proc-lock-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    dir_ = (base_ / "var" / "lock").string();  // parents are missing too
  }
  void TearDown() override { fs::remove_all(base_); }

  std::unique_ptr<ChildProcess> Start(const std::string& name,
                                      const std::vector<std::string>& setEnv = {}) {
    return std::make_unique<ChildProcess>(Helper({"lock", dir_, name}), setEnv,
                                          std::vector<std::string>{"__PLX_SUPERVISOR"});
  }

  fs::path base_;
  std::string dir_;
};

TEST_F(ProcessLock, ASecondInstanceExitsFiveWhileTheFirstRuns) {
  auto first = Start("plx-aggregator_42");
  ASSERT_TRUE(first->WaitForStdout("locked\n")) << first->Stderr();

  auto second = Start("plx-aggregator_42");
  EXPECT_EQ(second->Wait(), 5);
  EXPECT_EQ(second->Stderr(), "another instance appears to be running\n");
  EXPECT_EQ(second->Stdout(), "");

  // Another host id: another file, side by side.
  auto other = Start("plx-aggregator_43");
  EXPECT_TRUE(other->WaitForStdout("locked\n")) << other->Stderr();

  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/plx-aggregator_42").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The first is still running; once it ends, the same file serves a new instance.
  EXPECT_FALSE(first->Wait(10ms).has_value());
  first->CloseStdin();
  EXPECT_EQ(first->Wait(), 0);
  auto third = Start("plx-aggregator_42");
  EXPECT_TRUE(third->WaitForStdout("locked\n")) << third->Stderr();
  third->CloseStdin();
  other->CloseStdin();
  EXPECT_EQ(third->Wait(), 0);
  EXPECT_EQ(other->Wait(), 0);
}

TEST_F(ProcessLock, ASupervisorChildTakesNoLock) {
  auto first = Start("plx-aggregator_42");
  ASSERT_TRUE(first->WaitForStdout("locked\n"));

  auto supervised = Start("plx-aggregator_42", {"__PLX_SUPERVISOR=1"});
  EXPECT_TRUE(supervised->WaitForStdout("locked\n")) << supervised->Stderr();
  supervised->CloseStdin();
  EXPECT_EQ(supervised->Wait(), 0);

  // Set but empty counts as absent.
  auto empty = Start("plx-aggregator_42", {"__PLX_SUPERVISOR="});
  EXPECT_EQ(empty->Wait(), 5);

  // No lock file is touched under a supervisor.
  auto elsewhere = Start("plx-aggregator_77", {"__PLX_SUPERVISOR=yes"});
  EXPECT_TRUE(elsewhere->WaitForStdout("locked\n"));
  EXPECT_FALSE(fs::exists(dir_ + "/plx-aggregator_77"));
  elsewhere->CloseStdin();
  first->CloseStdin();
  EXPECT_EQ(elsewhere->Wait(), 0);
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(ProcessLock, ALockDirectoryThatCannotBeCreatedIsFatal) {
  fs::create_directories(base_);
  { std::ofstream(base_ / "file") << "x"; }
  dir_ = (base_ / "file" / "lock").string();
  auto child = Start("plx-aggregator_42");
  EXPECT_EQ(child->Wait(), 1);
  EXPECT_NE(child->Stderr().find("[FATAL] pid[" + std::to_string(child->pid()) +
                                 "] error creating locking directory (" + dir_ + "): "),
            std::string::npos)
      << child->Stderr();
}

TEST_F(ProcessLock, ALockFileThatCannotBeOpenedCountsAsAnotherInstance) {
  auto child = Start("missing/plx-aggregator_42");
  EXPECT_EQ(child->Wait(), 5);
  EXPECT_EQ(child->Stderr(), "another instance appears to be running\n");
}

}  // namespace
}  // namespace plx::proc
