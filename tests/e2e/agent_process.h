// AgentProcess: one run of the built agent as a real process for the end-to-end tests,
// with its standard output and error going to a file, and the time it believes it is.
//
// The test build of the agent runs its clock `scale` times faster than real time from a
// given wall time (environment PLX_E2E_TIME_SCALE and PLX_E2E_WALL_START), so a test can
// let minutes pass in seconds; NowEstimate() maps real time onto that clock, accurate to
// the process's own start-up delay times the scale.
//
// Ownership: the destructor kills (SIGKILL) and reaps a process that is still running.
// Threads: one test thread uses an AgentProcess.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ts.h"

namespace plx::e2e {

struct AgentLaunch {
  std::string binary;
  std::vector<std::string> args;
  // The whole environment of the process besides the clock settings below.
  std::vector<std::string> env;
  std::string outputPath;  // standard output and error, appended
  double scale = 1;
  core::Ts wallStart;
};

class AgentProcess {
 public:
  static core::Result<std::unique_ptr<AgentProcess>> Start(const AgentLaunch& launch);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  core::Error Signal(int sig);
  // The exit status (128 + the signal's number for a killed process) once the process has
  // ended, waiting at most `ceiling`; nothing while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds ceiling);
  bool Running();
  // Everything it wrote so far.
  std::string Output() const;

  // The agent's wall second now, estimated from the real time since the start.
  core::Ts NowEstimate() const;
  // Real time until the agent's clock reaches `t` (zero when it has).
  std::chrono::milliseconds RealTimeUntil(core::Ts t) const;
  double scale() const { return launch_.scale; }

 private:
  AgentProcess(AgentLaunch launch, pid_t pid, std::chrono::steady_clock::time_point started)
      : launch_(std::move(launch)), pid_(pid), started_(started) {}

  AgentLaunch launch_;
  pid_t pid_;
  std::chrono::steady_clock::time_point started_;
  std::optional<int> status_;
};

// The environment variables of this process that sanitizer runtimes read, so that a
// child started under a sanitizer build reports the same way.
std::vector<std::string> SanitizerEnvironment();

}  // namespace plx::e2e
