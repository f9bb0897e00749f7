/*
 * Logs a last message and ends the process through _exit. FatalExit and CatchPanic share one
 * order: start the watchdog, write the line, exit. The watchdog has to come first because the log
 * write may block, and its thread then ends the process with the same status.
 */
#include "proc/exit.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/thread_start.h"
#include "log/line_writer.h"
#include "log/log.h"
#include "proc/stack.h"

namespace plx::proc {

void ExitProcess(int status) {
  // _exit does not flush stdio buffers, so output still held in them would be lost without these
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

bool StartExitWatchdog(int status, std::chrono::nanoseconds after) {
  core::Result<core::Thread> watchdog = core::StartThread(
      [status, after] {
        std::this_thread::sleep_for(after);
        ::_exit(status);
      },
      {core::kSmallStackBytes});
  if (!watchdog.ok()) return false;
  watchdog.value().detach();
  return true;
}

void LogFatal(std::string_view text, const std::source_location& where) {
  if (log::GetLevel() == log::LogLevel::kDisabled) return;
  // Unlike the fatal family, the pid is written at every level.
  std::string line =
      fmt::format("[{}] pid[{}] {}", log::LevelName(log::LogLevel::kFatal), ::getpid(), text);
  log::detail::CurrentLineWriter().Output(line, &where);
}

void FatalExit(int status, std::string_view text, const std::source_location& where) {
  StartExitWatchdog(status);
  LogFatal(text, where);
  ExitProcess(status);
}

std::string FailureText(const std::exception_ptr& failure) {
  // An exception_ptr hides its type, so it is rethrown for the catch clauses to sort; it must not
  // be null.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

int CatchPanic(const std::function<int()>& entry) {
  try {
    return entry();
  } catch (...) {
    std::string text = FailureText(std::current_exception());
    StartExitWatchdog(kExitPanic);
    LogFatal(fmt::format("PANIC: {} {}", text, CurrentStack()));
    ExitProcess(kExitPanic);
  }
}

}  // namespace plx::proc
