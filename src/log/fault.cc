/*
 * Both ways out, the direct call and the SIGALRM handler armed beforehand, use _exit, which is
 * async-signal-safe, with the same status.
 */
#include "log/fault.h"

#include <signal.h>
#include <unistd.h>

namespace plx::log {
namespace {

void EndOnAlarm(int /*sig*/) {
  ::_exit(kFatalExitStatus);
}

}  // namespace

void ArmFatalWatchdog() {
  struct sigaction sa {};
  sa.sa_handler = EndOnAlarm;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(kFatalWatchdogSeconds);
}

void ExitFatal() {
  ::_exit(kFatalExitStatus);
}

}  // namespace plx::log
