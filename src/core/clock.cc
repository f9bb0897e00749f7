/*
 * Provides the host's clocks and the process clock layered over them: SystemClock() hands out one
 * guard object that wraps either the hook's replacement or HostClock(). Both are function-local
 * statics, so each is built once, on first use.
 */
#include "core/clock.h"

#include <algorithm>

#include "core/step_guard_clock.h"

namespace plx::core {
namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Monotonic() override {
    return std::chrono::steady_clock::now();
  }
  bool WaitFor(Mutex& mu, CondVar& cv, std::chrono::nanoseconds d,
               const std::function<bool()>& stop) override PLX_REQUIRES(mu) {
    auto deadline = std::chrono::steady_clock::now() + d;
    while (!stop()) {
      // A false return alone does not end the wait: the deadline must also have passed. stop() is
      // then asked once more, since it may have turned true as time ran out.
      if (!cv.WaitUntil(mu, deadline) && std::chrono::steady_clock::now() >= deadline) {
        return stop();
      }
    }
    return true;
  }
};

}  // namespace

std::chrono::nanoseconds Clock::MonotonicUntil(std::chrono::system_clock::time_point t) {
  return std::max(std::chrono::nanoseconds::zero(),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(t - Now()));
}

void Clock::SleepFor(std::chrono::nanoseconds d) {
  Mutex mu;
  CondVar cv;
  MutexLock lk(mu);
  // No other thread can reach this mutex or condition variable, so only the passing of time ends
  // the wait.
  WaitFor(mu, cv, d, [] { return false; });
}

Clock& HostClock() {
  static RealClock clock;
  return clock;
}

namespace {

StepGuardClock& ProcessClock() {
  static StepGuardClock clock([]() -> Clock& {
    Clock* replacement = PlxProcessClockOverride != nullptr ? PlxProcessClockOverride() : nullptr;
    return replacement != nullptr ? *replacement : HostClock();
  }());
  return clock;
}

}  // namespace

Clock& SystemClock() {
  return ProcessClock();
}

void SetSystemClockLogger(Logger* logger) {
  ProcessClock().SetLogger(logger);
}

}  // namespace plx::core
