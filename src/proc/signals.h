// Stop signals and the orderly exit.
//
// On SIGHUP, SIGINT or SIGTERM the agent posts its shutdown event and runs the shutdown
// routine its start-up supplies, both on tasks of their own, and waits for both at most
// kShutdownBudget. It then logs one summary line, for example
//   plx-aggregator version 1.2 exiting on terminated [event:sent] [extra:clean]
// and exits with status 0. When the budget ran out, the line says which part was still
// running: "[event:timeout]" for the event post, "[extra:timeout:STAGE]" for the routine,
// where STAGE is what the routine last stored in its stage slot (for example the queue it
// waits on). A routine that throws is reported as "[extra:panic]", one that returns false
// as "[extra:dirty]". Tasks still running at the exit are abandoned.
//
// Signals are caught by a handler that only stores the signal in a one-place slot and
// wakes the receiving task through a pipe; a signal arriving while the slot is full is
// dropped. No other signal is intercepted; SIGPIPE is ignored (IgnoreSigpipe), so a
// peer that goes away only ever shows as an error on the write.
//
// Threads: HandleStandardSignals runs on the calling task (the main task) for ever.
// RunShutdown may be called from any thread; its routine and event tasks share only the
// StageSlot and the completion flags, under a lock.
#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_start.h"

namespace plx::proc {

inline constexpr std::array<int, 3> kStopSignals = {SIGHUP, SIGINT, SIGTERM};
inline constexpr std::chrono::milliseconds kShutdownBudget{5500};

// "hangup", "interrupt", "terminated" for the stop signals; the system's description
// for others.
std::string SignalName(int sig);

// Makes SIGPIPE harmless for the whole process. Call first thing at start-up.
void IgnoreSigpipe();

// Where the shutdown routine says which step it is in; read when the budget runs out.
class StageSlot {
 public:
  void Set(std::string stage) {
    core::MutexLock lk(mu_);
    stage_ = std::move(stage);
  }
  std::string Get() const {
    core::MutexLock lk(mu_);
    return stage_;
  }

 private:
  mutable core::Mutex mu_;
  std::string stage_ PLX_GUARDED_BY(mu_);
};

// Drains the pipeline after a stop signal; returns true when it finished cleanly.
using ShutdownRoutine = std::function<bool(int sig, StageSlot& stage)>;
// Posts the shutdown event with the given message; errors are its own to log. It may
// block: the handler stops waiting for it when the budget runs out.
using ShutdownEventSender = std::function<void(const std::string& message)>;

struct ShutdownSettings {
  std::string agentName;
  std::string version;
  ShutdownEventSender sendShutdownEvent;  // empty: no event is posted
  ShutdownRoutine routine;                // empty: nothing to drain
  std::chrono::nanoseconds budget = kShutdownBudget;
  core::Clock* clock = nullptr;  // null: core::SystemClock()
  // Starts the event and routine tasks; empty: core::StartThread.
  core::ThreadStarter startThread;
};

struct ShutdownReport {
  std::string event;  // "[event:sent]" or "[event:timeout]"
  std::string extra;  // "" (no routine), "[extra:clean|dirty|panic]", "[extra:timeout:STAGE]"
};

// The event message: "<agent> <version> stopped: signal received (<signal name>)".
std::string ShutdownEventMessage(const std::string& agentName, const std::string& version, int sig);

// Runs the event post and the routine concurrently and returns when both have ended or
// the budget has run out. A routine that throws is logged as
// "EXIT CLEANUP PANIC: <failure>\n<stack>". When no task can be started for the routine
// (the system has no thread left), it runs on the calling task instead, to its end: the
// state it saves matters more than the budget. An event post that gets no task even then
// is not made; its field stays "[event:timeout]".
ShutdownReport RunShutdown(int sig, const ShutdownSettings& settings);

// RunShutdown, then the summary line and exit status 0; or, when a fatal exit message is
// set, a fatal line ending in "exiting on FATAL <event> <extra>" and status 1.
[[noreturn]] void ShutdownAndExit(int sig, const ShutdownSettings& settings);

// Registers for the stop signals and calls `handler` on this task for every one received,
// for ever. A second call throws core::ProgrammingError("HandleStandardSignals called
// twice").
[[noreturn]] void HandleStandardSignals(const std::function<void(int sig)>& handler);

// The agent's signal handling: HandleStandardSignals with ShutdownAndExit. Call it last on
// the main task, once every pipeline task runs.
[[noreturn]] void HandleStandardSignals(const ShutdownSettings& settings);

// The process-wide fatal exit message, empty at start. When set, the orderly exit ends
// as a fatal exit that names it.
std::string GetFatalExitMsg();
void SetFatalExitMsg(std::string msg);

}  // namespace plx::proc
