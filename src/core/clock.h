// Clock: the one time source of the agent. Wall time for what is reported (time stamps,
// dates), monotonic time for durations and silences, and timed waits, so that a test
// clock can drive minutes and hours in milliseconds. Components take a Clock& whose
// default is SystemClock(); the product never uses another.
//
// Threads: implementations are safe from any thread. The clock is not owned by the
// components that read it and must outlive them.
#pragma once

#include <chrono>
#include <functional>

#include "core/mutex.h"
#include "core/ts.h"

namespace plx::core {

class Logger;

class Clock {
 public:
  virtual ~Clock() = default;

  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point Monotonic() = 0;

  // With `mu` held: waits on `cv` until `d` has passed on this clock or `stop()` holds
  // (checked, with `mu` held, whenever `cv` is notified); returns stop(). `mu` is
  // released while waiting.
  virtual bool WaitFor(Mutex& mu, CondVar& cv, std::chrono::nanoseconds d,
                       const std::function<bool()>& stop) PLX_REQUIRES(mu) = 0;

  // How long on the monotonic clock until Now() reads `t` or later, if the wall clock is
  // not set meanwhile; zero when it already does. By default wall time keeps pace with
  // monotonic time.
  virtual std::chrono::nanoseconds MonotonicUntil(std::chrono::system_clock::time_point t);
  // How far Now() runs ahead of the host's wall clock (a clock catching up after the host's
  // clock was set back); zero by default. The agent moves time stamps that a sender took
  // from the host's clock by this much, so that they land where its own stamps do.
  virtual std::chrono::nanoseconds Lead() { return std::chrono::nanoseconds::zero(); }
  // Makes Now() read `t` or later from here on, by running ahead of the host's wall clock
  // as after a step back, if the clock can run that far ahead; true when Now() reads `t` or
  // later. For time stamps already handed out by an earlier run of the process, which must
  // not be handed out twice. By default a clock cannot.
  virtual bool RunAheadTo(std::chrono::system_clock::time_point t) { return Now() >= t; }

  // The wall time in whole seconds.
  Ts NowTs() { return Ts::FromTime(Now()); }
  // Waits `d` on this clock.
  void SleepFor(std::chrono::nanoseconds d);
};

// The process clock: the real clocks and real waiting, its wall time guarded against
// steps of the host's clock (a StepGuardClock, core/step_guard_clock.h: it never goes back
// for a step of up to ten minutes). A test build of the program may define the weak hook
// below to run the whole process on other clocks, which are then the ones guarded; it is
// asked once, on first use, and a null answer (or no hook, as in the product) keeps the
// real clocks.
Clock& SystemClock();

// Where the process clock reports a step of the wall clock, one line at WARN per step;
// null (the start): nowhere. Safe from any thread; `logger` must live until the process ends.
void SetSystemClockLogger(Logger* logger);

// The host's real clocks, never replaced: what a replacement process clock builds on.
Clock& HostClock();

}  // namespace plx::core

// Defined only by test builds of the program (weak here: absent in the product).
extern "C" plx::core::Clock* PlxProcessClockOverride() __attribute__((weak));
