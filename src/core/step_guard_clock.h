// StepGuardClock: the process clock. Wall time from a base clock, checked at every read
// against the base's monotonic time, so that a step of the host's wall clock (set by hand,
// by a time daemon, or on a resumed virtual machine) does not turn the agent's time back:
// the minutes already cut and sent must not take samples again, nor be cut twice.
// - A step forward is followed: time jumps ahead, the seconds in between just pass.
// - A step back is not: time goes on from the monotonic clock, ahead of the wall clock by
//   the step (the lead), and runs slow by 1/kCatchUpDivisor (each of its seconds spans
//   1.11 real seconds; totals are kept, per-second rates read that much high) until the
//   wall clock has caught up and the lead is gone.
// - A step forward while a lead remains first uses the lead up.
// - A single step back of more than kMaxLead is followed like a step forward: a clock that
//   far wrong was set right, and running that far ahead of the host (for ten times as
//   long) would put every time stamp and request date out of true.
// Differences smaller than kReportedStep (the jitter of reading two clocks) are taken the
// same way, without a report; a larger step is reported once, when it is first seen, as
// one line at WARN through the logger, with its size.
//
// So, but for a step back of more than kMaxLead, the time read never decreases.
// Monotonic() and WaitFor() are the base's.
//
// Threads: safe from any thread; every read takes a lock of its own, and a step is
// reported after the lock is released (the logger may read this clock).
// Ownership: the base clock and the logger must outlive the clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/clock.h"
#include "core/logger.h"
#include "core/mutex.h"

namespace plx::core {

class StepGuardClock final : public Clock {
 public:
  static constexpr std::chrono::nanoseconds kReportedStep = std::chrono::seconds(1);
  static constexpr std::chrono::nanoseconds kMaxLead = std::chrono::minutes(10);
  // While catching up, a lead shrinks by 1/kCatchUpDivisor of the monotonic time passed.
  static constexpr int64_t kCatchUpDivisor = 10;

  // `logger` null: steps are not reported until SetLogger.
  explicit StepGuardClock(Clock& base, Logger* logger = nullptr);

  // Where steps are reported from now on; null: nowhere.
  void SetLogger(Logger* logger);

  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point Monotonic() override { return base_.Monotonic(); }
  bool WaitFor(Mutex& mu, CondVar& cv, std::chrono::nanoseconds d,
               const std::function<bool()>& stop) override PLX_REQUIRES(mu) {
    return base_.WaitFor(mu, cv, d, stop);
  }
  // Counts the slower seconds while a lead is being caught up.
  std::chrono::nanoseconds MonotonicUntil(std::chrono::system_clock::time_point t) override;

  // How far the time read is ahead of the base's wall time (zero unless catching up).
  std::chrono::nanoseconds Lead() override;
  // Takes a lead that makes the time read `t`, when the lead then stays within kMaxLead;
  // reported once at WARN like a step back.
  bool RunAheadTo(std::chrono::system_clock::time_point t) override;

 private:
  enum class StepKind { kNone, kBack, kBackFollowed, kForward, kRunAhead };
  struct Step {
    StepKind kind = StepKind::kNone;
    std::chrono::nanoseconds size{0};
    // kBack: the lead now; kForward: the part of the step that used up a lead.
    std::chrono::nanoseconds lead{0};
  };
  struct Reading {
    std::chrono::system_clock::time_point now;
    std::chrono::nanoseconds lead;
  };

  // Reads the base, takes in what it moved since the last read, and reports a step.
  Reading Read() PLX_EXCLUDES(mu_);
  // Read's work under the lock; the step to report goes to `step`.
  Reading ReadLocked(Step& step) PLX_REQUIRES(mu_);
  void Report(const Step& step);

  Clock& base_;
  std::atomic<Logger*> logger_;
  Mutex mu_;
  bool primed_ PLX_GUARDED_BY(mu_) = false;
  std::chrono::system_clock::time_point baseWall_ PLX_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point baseMono_ PLX_GUARDED_BY(mu_);
  std::chrono::nanoseconds lead_ PLX_GUARDED_BY(mu_){0};
  int64_t catchUpCarry_ PLX_GUARDED_BY(mu_) = 0;  // nanoseconds not yet taken off the lead
  std::chrono::system_clock::time_point last_ PLX_GUARDED_BY(mu_);
};

}  // namespace plx::core
