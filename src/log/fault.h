// How a log line can end the flow of control: a fatal line ends the process with
// status 1, a panic line raises PanicException. A panic unwinds the task that raised
// it; the robust task runner catches it and runs the task body again.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace plx::log {

// Exit status of a process ended by a fatal log line.
inline constexpr int kFatalExitStatus = 1;

// The exception a panic log line raises; what() is the logged message.
class PanicException : public std::runtime_error {
 public:
  explicit PanicException(std::string_view msg) : std::runtime_error(std::string(msg)) {}
};

// Ends the process at once with kFatalExitStatus. Lines are written with one write
// call each, so nothing is left to flush; skipping exit handlers keeps static
// destructors from racing with tasks that are still running.
[[noreturn]] void ExitFatal();

// Called before a fatal line is written: if the write blocks (standard error on a pipe
// nobody reads), the process still ends with kFatalExitStatus kFatalWatchdogSeconds later.
// A signal (the process's alarm), not a thread, so that it works when no thread can start.
inline constexpr unsigned kFatalWatchdogSeconds = 5;
void ArmFatalWatchdog();

}  // namespace plx::log
