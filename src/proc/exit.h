// The last-resort exits of the process and its table of exit statuses.
//
// LogFatal writes one "[FATAL] pid[N] text" line to the process-wide logger's output
// (whatever the level, unless logging is disabled). Fatalln logs and ends the process with
// a given status; CatchPanic wraps the entry routine and ends the process with
// kExitPanic when an exception escapes it. Every exit here is immediate (no exit handlers,
// no static destructors), since other tasks may still be running; a watchdog ends the
// process anyway when writing the log line blocks for 5 s.
//
// Threads: safe from any thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/logger.h"

namespace plx::proc {

// Exit statuses of the process.
inline constexpr int kExitOk = 0;           // orderly exit after a stop signal; usage printed
inline constexpr int kExitFatal = 1;        // any fatal log line
inline constexpr int kExitNoApiToken = 3;   // "api-token flag required."
inline constexpr int kExitBadProxy = 4;     // network set-up failed
inline constexpr int kExitLocked = 5;       // another instance holds the process lock
inline constexpr int kExitConfigFetch = 7;  // configuration fetch from the API failed
inline constexpr int kExitPanic = 125;      // a failure reached the entry routine

// How long a last-resort exit may take before its watchdog ends the process.
inline constexpr auto kExitWatchdog = std::chrono::seconds(5);

// Ends the process at once with `status`, after flushing the standard streams.
[[noreturn]] void ExitProcess(int status);

// Starts a task that ends the process with `status` after `after`; false when no thread
// could be started, and the exit then goes on unguarded.
bool StartExitWatchdog(int status, std::chrono::nanoseconds after = kExitWatchdog);

// Writes "[FATAL] pid[N] text" to the logger's output; the source position shown (at level
// SOURCE) is `where`. Writes nothing when logging is disabled.
void LogFatal(std::string_view text,
              const std::source_location& where = std::source_location::current());

// Logs `text` with LogFatal and ends the process with `status`.
[[noreturn]] void FatalExit(int status, std::string_view text,
                            const std::source_location& where = std::source_location::current());

// Fatalln(status, operands...): the operands separated by blanks, logged as by LogFatal,
// then the process ends with `status`.
template <class... A>
[[noreturn]] void Fatalln(int status, core::detail::OperandAt first, const A&... rest) {
  FatalExit(status, core::detail::JoinSpaced({first, rest...}), first.where());
}

// The text form of a failure: what() of a standard exception, else a fixed text.
std::string FailureText(const std::exception_ptr& failure);

// Runs the entry routine and returns its result. When an exception escapes it, logs
// "PANIC: <failure> <stack>" with LogFatal and ends the process with kExitPanic.
int CatchPanic(const std::function<int()>& entry);

}  // namespace plx::proc
