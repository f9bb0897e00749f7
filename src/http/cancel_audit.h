// The audit of requests cut by their total time-out. When the cancellation begins:
// WARN "Cancelling request with uri "/p?q"" (path and query, quoted); when it has ended:
// WARN "Request with uri "/p?q" successfully cancelled after 1.5ms" (the time the
// cancellation took). Meanwhile a watchdog waits kCancelWatchdog on the given clock: if the
// cancellation is still going then and the stack-dump switch is on, it logs every thread's
// stack as one INFO line of lower-case hexadecimal digits (the dump could not be gathered
// whole: WARN "Error writing stackTrace: <e>" first).
//
// Threads: SetStackDumpOnCancel may run at any time; a CancelAudit belongs to the thread
// that cancels its request and owns its watchdog thread, which ends in Finish (or the
// destructor) at the latest.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_start.h"

namespace plx::http {

inline constexpr std::chrono::seconds kCancelWatchdog{60};

// Off by default.
void SetStackDumpOnCancel(bool on);
bool StackDumpOnCancel();

class CancelAudit {
 public:
  // Logs the first line and starts the watchdog.
  CancelAudit(std::string uri, core::Clock& clock,
              std::chrono::nanoseconds watchdog = kCancelWatchdog);
  ~CancelAudit();
  CancelAudit(const CancelAudit&) = delete;
  CancelAudit& operator=(const CancelAudit&) = delete;

  // The cancellation has ended: stops the watchdog (waiting for a dump in progress) and
  // logs the second line. Once.
  void Finish();

  // Whether the watchdog's time ran out before Finish (it dumped when the switch was on).
  bool WatchdogFired();

 private:
  void Watch(std::chrono::nanoseconds watchdog);

  const std::string uri_;
  core::Clock& clock_;
  const std::chrono::steady_clock::time_point started_;
  core::Mutex mu_;
  core::CondVar cv_;
  bool finished_ PLX_GUARDED_BY(mu_) = false;
  bool fired_ PLX_GUARDED_BY(mu_) = false;
  core::Thread watchdog_;
};

// The path and query of a URL as the audit names it ("/" when the path is empty).
std::string RequestUri(std::string_view url);

// Every thread's stack, as the watchdog logs it; public for tests.
void DumpStacks();

}  // namespace plx::http
