// Run: keeps a task body running. An exception escaping the body (a panic) is logged and
// the body is called again; a normal return ends Run. The failure rate is watched with a
// moving average (ewma.h) whose age is the time-out in seconds: when the average has
// stayed above the rate limit for the time-out, the runner gives up and ends the process
// (status kExitPanic, with the line "giving up after N errors at R/sec since T").
//
// Threads: each Run keeps its state to itself and calls the body on the calling thread;
// one RunOptions value may be shared by many runs (it is only read). The clock and the
// logger must outlive the run.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"

namespace plx::proc {

// Receives one failure report (a text of one or more lines).
using RunLogger = std::function<void(std::string_view text)>;
// Ends the process when the runner gives up; receives the give-up message. If it
// returns (tests only), Run returns the failure count.
using GiveUpFunc = std::function<void(const std::string& message)>;

struct RunOptions {
  // Averaged failures per second above which the run counts as over its limit; 0: 1.
  double rateLimit = 0;
  // How long the rate may stay over the limit, and the age of the average in seconds;
  // 0: 1 s.
  std::chrono::nanoseconds timeout{0};
  // Pause after a failure before the next call; 0 or less: none.
  std::chrono::nanoseconds retryDelay{0};
  // Log each failure as "[robustly] <failure>\n<stack>".
  bool printStack = false;
  // Where failures are logged; empty: a line on standard error with date and time.
  RunLogger logger;
  // Null: core::SystemClock().
  core::Clock* clock = nullptr;
  // Empty: DefaultGiveUp.
  GiveUpFunc giveUp;
};

// Logs the message with LogFatal (exit.h) and ends the process with kExitPanic.
[[noreturn]] void DefaultGiveUp(const std::string& message);

// Calls `body` until it returns normally; returns how many times it failed before.
// Without options: rate limit 1 per second, time-out 1 s, no delay, nothing logged.
int Run(const std::function<void()>& body, const RunOptions* options = nullptr);

}  // namespace plx::proc
