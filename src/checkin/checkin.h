// Check-ins: every long-running task registers a State and reports OK, warnings and
// errors through it; a watchdog marks a task that stays silent for its time-out as
// "Timeout" (warning at most once a minute); about once a minute, at a second of the
// minute of its own, the agent posts the state of every task to the API.
//
// Registry holds the package's state: the task table, the status template, the client
// and the agent name. Default() is the process-wide registry behind the free functions;
// tests make their own with a clock of their own. Silences are measured on the clock's
// monotonic time, so setting the wall clock neither hides nor invents a time-out; the
// times reported are wall-clock times.
// Ownership: a Registry owns the watchdog thread of each state that has one until the
// task exits: Exit stops and joins it and the registry lets go of the state, so tasks
// that come and go (a task body run again after a failure) cost nothing once exited.
// Destroying the registry stops and joins the watchdogs still running (the process-wide
// one lives until exit). States are shared handles that must not be used after their
// registry is gone.
// Threads: everything is safe from any thread. The task table is guarded by the
// registry's mutex, held only while touching it, never during the HTTP request. Each
// state has its own mutex, taken by its state changes and its watchdog; lock order: a
// state's mutex, then the registry's.
// Errors: a state change after the task exited is a programming error that throws
// core::ProgrammingError("checkin <state> for exited <name>"); Send before Setup throws
// core::ProgrammingError("checkin Send before Setup").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/agents.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/ts.h"
#include "ticker/ticker.h"

namespace plx::api {
class Client;
}

namespace plx::checkin {

inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";
inline constexpr std::string_view kExited = "Exited";
// Used only by State::Unfinished, which nothing in the agent calls.
inline constexpr std::string_view kUnfinished = "Unfinished";

// The watchdog warns about one silent task at most this often.
inline constexpr std::chrono::seconds kTimeoutWarningInterval{60};
// The check-in schedule's period, in seconds.
inline constexpr uint32_t kCheckinPeriod = 60;

// The health handle of one task.
class State {
 public:
  virtual ~State() = default;
  // Ok() when ok, otherwise Error with an empty message.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(const std::string& message) = 0;
  // Run on every way out of the task's body. Called while an exception unwinds (from a
  // destructor, see ExitGuard) it reports "Error" first, so the task ends as "Exited".
  virtual void Exit() = 0;
  // The task's current status in the table.
  virtual std::string Get() = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // `cb` receives every resulting state from now on, including the watchdog's "Timeout".
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
  // Reports the state "Unfinished" with the message.
  virtual void Unfinished(const std::string& message) = 0;
  virtual void Warn(const std::string& message) = 0;
};

// Calls Exit on its state when it goes out of scope, also during unwinding.
class ExitGuard {
 public:
  explicit ExitGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~ExitGuard() { state_->Exit(); }
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  std::shared_ptr<State> state_;
};

class Registry {
 public:
  explicit Registry(core::Clock& clock = core::SystemClock());
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Records the status template (pid, version, start time, source revision: the text after
  // the last blank of `build`, unless that blank is its first character) and the client.
  void Setup(const std::string& agent, const std::string& version, const std::string& build,
             std::shared_ptr<api::Client> client) PLX_EXCLUDES(mu_);
  // Registers a task as "Started"; a positive time-out starts its watchdog.
  std::shared_ptr<State> StartWithTimeout(const std::string& name,
                                          std::chrono::nanoseconds timeout);
  std::shared_ptr<State> Start(const std::string& name);
  // Writes the task's entry; "Exited" becomes ExitedOK, ExitedWarn or Exited after the
  // previous status. Returns the resulting state.
  std::string Update(const std::string& name, std::string_view state, const std::string& message)
      PLX_EXCLUDES(mu_);
  // One check-in; the outcome is logged, nothing is retried.
  void Send(uint64_t host) PLX_EXCLUDES(mu_);
  // Checks in at every tick from the time chosen after the previous check-in on; returns
  // when the tick queue is closed.
  void SendLoop(std::string_view token, uint64_t host, ticker::TickChan& ticks);

  // A copy of the task table, ordered by name.
  std::vector<api::AgentTaskStatus> Tasks() const PLX_EXCLUDES(mu_);
  api::AgentStatus Template() const PLX_EXCLUDES(mu_);
  core::Clock& clock() { return clock_; }

 private:
  class TaskState;

  // Takes `st` out of the watched states and joins its watchdog (which has seen the
  // exit); does nothing when the registry's destructor got there first.
  void ReleaseWatchdog(const TaskState& st) PLX_EXCLUDES(mu_);

  core::Clock& clock_;
  mutable core::Mutex mu_;
  std::map<std::string, api::AgentTaskStatus> tasks_ PLX_GUARDED_BY(mu_);
  api::AgentStatus template_ PLX_GUARDED_BY(mu_);
  std::shared_ptr<api::Client> client_ PLX_GUARDED_BY(mu_);
  std::string agent_ PLX_GUARDED_BY(mu_);
  // The states whose watchdog runs; whoever takes a state out of here joins its watchdog.
  std::vector<std::shared_ptr<TaskState>> watched_ PLX_GUARDED_BY(mu_);
};

// The source revision of a build description.
std::string ShaOf(std::string_view build);

// The second of the next check-in after one at `now`: a second of the minute that starts
// at `now` raised to a whole minute, fixed by the minute and the seed.
core::Ts NextCheckin(core::Ts now, uint32_t seed);

// The seed of a host's check-in second: the low 32 bits of IDFromString("<token>:<host>").
uint32_t CheckinSeed(std::string_view token, uint64_t host);

// The process-wide registry and the package functions that use it.
Registry& Default();
void Setup(const std::string& agent, const std::string& version, const std::string& build,
           std::shared_ptr<api::Client> client);
std::shared_ptr<State> StartWithTimeout(const std::string& name, std::chrono::nanoseconds timeout);
std::shared_ptr<State> Start(const std::string& name);
std::string Update(const std::string& name, std::string_view state, const std::string& message);
void Send(uint64_t host);
void SendLoop(std::string_view token, uint64_t host, ticker::TickChan& ticks);

}  // namespace plx::checkin
