#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core/mutex.h"
#include "proc/signals.h"
#include "support/manual_clock.h"

namespace plx::proc {
namespace {

using namespace std::chrono_literals;

// A gate a shutdown task waits at until the test opens it.
class Gate {
 public:
  void Open() {
    core::MutexLock lk(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  void Pass() {
    core::MutexLock lk(mu_);
    while (!open_) cv_.Wait(mu_);
  }

 private:
  core::Mutex mu_;
  core::CondVar cv_;
  bool open_ PLX_GUARDED_BY(mu_) = false;
};

class Shutdown : public ::testing::Test {
 protected:
  Shutdown() {
    settings_.agentName = "plx-aggregator";
    settings_.version = "1.2.3";
    settings_.clock = &clock_;
    settings_.sendShutdownEvent = [this](const std::string& message) {
      core::MutexLock lk(mu_);
      messages_.push_back(message);
    };
  }
  ~Shutdown() override { release_->Open(); }  // let blocked tasks end

  std::vector<std::string> Messages() {
    core::MutexLock lk(mu_);
    return messages_;
  }

  // Starts RunShutdown on its own thread, waits until it waits on the clock (and, when
  // `entered` is given, until the routine has got to its blocking step), then moves the
  // clock to just before and to the end of the budget.
  ShutdownReport RunUntilBudgetEnds(Gate* entered) {
    auto report =
        std::async(std::launch::async, [this] { return RunShutdown(SIGTERM, settings_); });
    EXPECT_TRUE(clock_.AwaitWaits(1));
    if (entered != nullptr) {
      entered->Pass();
      // The event post does not block in these cases; let it finish first.
      for (int i = 0; i < 5000 && Messages().empty(); ++i) std::this_thread::sleep_for(1ms);
    }
    clock_.Advance(kShutdownBudget - 1ms);
    EXPECT_EQ(report.wait_for(50ms), std::future_status::timeout) << "ended before the budget";
    clock_.Advance(1ms);
    return report.get();
  }

  test_support::ManualClock clock_;
  ShutdownSettings settings_;
  // Shared with the tasks, which may still be leaving it after the test ends.
  std::shared_ptr<Gate> release_ = std::make_shared<Gate>();
  core::Mutex mu_;
  std::vector<std::string> messages_ PLX_GUARDED_BY(mu_);
};

TEST_F(Shutdown, RoutineOutcomesAreReportedOnceBothTasksEnd) {
  struct Case {
    const char* name;
    std::function<bool(int, StageSlot&)> routine;
    const char* extra;
  };
  const Case cases[] = {
      {"clean", [](int, StageSlot&) { return true; }, "[extra:clean]"},
      {"dirty", [](int, StageSlot&) { return false; }, "[extra:dirty]"},
      {"panic", [](int, StageSlot&) -> bool { throw std::runtime_error("broken"); },
       "[extra:panic]"},
      {"none", nullptr, ""},
  };
  for (const Case& c : cases) {
    settings_.routine = c.routine;
    ShutdownReport r = RunShutdown(SIGTERM, settings_);  // the clock never moves
    EXPECT_EQ(r.event, "[event:sent]") << c.name;
    EXPECT_EQ(r.extra, c.extra) << c.name;
  }
  auto messages = Messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "plx-aggregator 1.2.3 stopped: signal received (terminated)");
}

TEST_F(Shutdown, TheRoutineGetsTheSignal) {
  int got = 0;
  settings_.routine = [&got](int sig, StageSlot&) {
    got = sig;
    return true;
  };
  EXPECT_EQ(RunShutdown(SIGHUP, settings_).extra, "[extra:clean]");
  EXPECT_EQ(got, SIGHUP);
  EXPECT_EQ(Messages().at(0), "plx-aggregator 1.2.3 stopped: signal received (hangup)");
}

TEST_F(Shutdown, AStuckRoutineIsReportedWithItsStageWhenTheBudgetEnds) {
  auto entered = std::make_shared<Gate>();
  settings_.routine = [entered, release = release_](int, StageSlot& stage) {
    stage.Set("listenersClosed");
    stage.Set("senderExited");
    entered->Open();
    release->Pass();
    return true;
  };
  ShutdownReport r = RunUntilBudgetEnds(entered.get());
  EXPECT_EQ(r.event, "[event:sent]");
  EXPECT_EQ(r.extra, "[extra:timeout:senderExited]");
}

TEST_F(Shutdown, AHangingEventPostIsReportedWhenTheBudgetEnds) {
  settings_.sendShutdownEvent = [release = release_](const std::string&) { release->Pass(); };
  settings_.routine = [](int, StageSlot&) { return true; };
  ShutdownReport r = RunUntilBudgetEnds(nullptr);
  EXPECT_EQ(r.event, "[event:timeout]");
  EXPECT_EQ(r.extra, "[extra:clean]");
}

// A host that lets the process start no more threads: the routine still runs, on the
// calling task, and the event is posted when a task can be had after it.
TEST_F(Shutdown, RoutineRunsOnTheCallerWhenNoTaskCanStart) {
  struct Case {
    const char* name;
    int refusals;  // the first starts refused
    const char* event;
    bool routineOnCaller;
    int messages;
  };
  const Case cases[] = {
      {"event task refused once", 1, "[event:sent]", false, 1},
      {"both refused, event task later granted", 2, "[event:sent]", true, 1},
      {"every start refused", 1000, "[event:timeout]", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = Messages().size();
    auto starts = std::make_shared<std::atomic<int>>(0);
    settings_.startThread = [starts, c](std::function<void()> body,
                                        core::ThreadOptions o) -> core::Result<core::Thread> {
      if (starts->fetch_add(1) < c.refusals) {
        return core::Error("start thread: Resource temporarily unavailable");
      }
      return core::StartThread(std::move(body), o);
    };
    std::thread::id ranOn;
    settings_.routine = [&ranOn](int, StageSlot&) {
      ranOn = std::this_thread::get_id();
      return true;
    };
    // The clock never moves: the call must not wait for anything that was never started.
    ShutdownReport r = RunShutdown(SIGTERM, settings_);
    EXPECT_EQ(r.event, c.event);
    EXPECT_EQ(r.extra, "[extra:clean]");
    EXPECT_EQ(ranOn == std::this_thread::get_id(), c.routineOnCaller);
    EXPECT_EQ(Messages().size() - before, static_cast<size_t>(c.messages));
  }
}

TEST(SignalName, StopSignals) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace plx::proc
