#include "core/step_guard_clock.h"

#include <algorithm>
#include <utility>

#include "core/textfmt.h"

namespace plx::core {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using Wall = std::chrono::system_clock;
using Steady = std::chrono::steady_clock;

// A read of the two clocks that took longer than this (the thread was preempted between
// them) is tried again: the wall time would look stepped by the delay.
constexpr nanoseconds kTightRead = std::chrono::microseconds(200);
constexpr int kReadAttempts = 3;

struct BaseReading {
  Wall::time_point wall;
  Steady::time_point mono;
};

// The base's wall time with the monotonic time at the same instant (the middle of the two
// monotonic reads around it), from the tightest of a few attempts.
BaseReading ReadBase(Clock& base) {
  BaseReading best;
  nanoseconds bestSpan = nanoseconds::max();
  for (int i = 0; i < kReadAttempts && bestSpan > kTightRead; ++i) {
    const Steady::time_point before = base.Monotonic();
    const Wall::time_point wall = base.Now();
    const nanoseconds span = duration_cast<nanoseconds>(base.Monotonic() - before);
    if (span < bestSpan) {
      bestSpan = span;
      best = {wall, before + span / 2};
    }
  }
  return best;
}

}  // namespace

StepGuardClock::StepGuardClock(Clock& base, Logger* logger) : base_(base), logger_(logger) {}

void StepGuardClock::SetLogger(Logger* logger) {
  logger_.store(logger, std::memory_order_release);
}

std::chrono::system_clock::time_point StepGuardClock::Now() {
  return Read().now;
}

nanoseconds StepGuardClock::Lead() {
  return Read().lead;
}

nanoseconds StepGuardClock::MonotonicUntil(std::chrono::system_clock::time_point t) {
  const Reading r = Read();
  const int64_t ahead = duration_cast<nanoseconds>(t - r.now).count();
  if (ahead <= 0) return nanoseconds::zero();
  // While a lead is caught up the clock gains (D - 1) / D of the monotonic time, D being
  // kCatchUpDivisor, until the lead is gone after D times the lead; then it keeps pace.
  constexpr int64_t kGain = kCatchUpDivisor - 1;
  const int64_t lead = r.lead.count();
  if (ahead <= lead * kGain) return nanoseconds(ahead + (ahead + kGain - 1) / kGain);
  return nanoseconds(ahead + lead);
}

bool StepGuardClock::RunAheadTo(Wall::time_point t) {
  Step step;
  Step ahead;
  bool reads = false;
  {
    MutexLock lk(mu_);
    const Reading r = ReadLocked(step);
    const nanoseconds gap = duration_cast<nanoseconds>(t - r.now);
    if (gap <= nanoseconds::zero()) {
      reads = true;
    } else if (lead_ + gap <= kMaxLead) {
      lead_ += gap;
      last_ = t;
      ahead = {StepKind::kRunAhead, gap, lead_};
      reads = true;
    }
  }
  Report(step);
  Report(ahead);
  return reads;
}

StepGuardClock::Reading StepGuardClock::Read() {
  Step step;
  Reading out;
  {
    MutexLock lk(mu_);
    out = ReadLocked(step);
  }
  Report(step);
  return out;
}

StepGuardClock::Reading StepGuardClock::ReadLocked(Step& step) {
  const BaseReading b = ReadBase(base_);
  if (!primed_) {
    primed_ = true;
    baseWall_ = b.wall;
    baseMono_ = b.mono;
    last_ = b.wall;
    return {b.wall, nanoseconds::zero()};
  }
  const nanoseconds dm = std::max(nanoseconds::zero(), b.mono - baseMono_);
  const nanoseconds dw = duration_cast<nanoseconds>(b.wall - baseWall_);
  baseWall_ = b.wall;
  baseMono_ = b.mono;

  // Catching up: the lead shrinks by a fixed share of the monotonic time passed (the
  // remainder of the division is carried, so frequent reads lose nothing of it).
  if (lead_ > nanoseconds::zero()) {
    const int64_t share = dm.count() + catchUpCarry_;
    catchUpCarry_ = share % kCatchUpDivisor;
    lead_ -= std::min(lead_, nanoseconds(share / kCatchUpDivisor));
  }
  if (lead_ == nanoseconds::zero()) catchUpCarry_ = 0;

  // How far the wall clock moved beyond the monotonic clock: a step, or jitter.
  const nanoseconds moved = dw - dm;
  bool followedBack = false;
  if (moved < nanoseconds::zero()) {
    const nanoseconds back = -moved;
    if (back > kMaxLead) {
      followedBack = true;
      step = {StepKind::kBackFollowed, back, lead_};
    } else {
      lead_ += back;
      step = {StepKind::kBack, back, lead_};
    }
  } else if (moved > nanoseconds::zero()) {
    const nanoseconds used = std::min(lead_, moved);
    lead_ -= used;
    step = {StepKind::kForward, moved, used};
  }
  if (step.size < kReportedStep) step.kind = StepKind::kNone;

  Wall::time_point now = b.wall + duration_cast<Wall::duration>(lead_);
  // Only rounding could make it read earlier than before; only a step followed back may.
  if (!followedBack && now < last_) now = last_;
  last_ = now;
  return {now, lead_};
}

void StepGuardClock::Report(const Step& step) {
  if (step.kind == StepKind::kNone) return;
  Logger* logger = logger_.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  const std::string size = FormatDuration(step.size);
  switch (step.kind) {
    case StepKind::kBack:
      logger->Warnf(
          "clock: wall clock stepped back {}; time goes on, {}% slow until the wall clock "
          "catches up in {}",
          size, 100 / kCatchUpDivisor, FormatDuration(step.lead * kCatchUpDivisor));
      break;
    case StepKind::kRunAhead:
      logger->Warnf(
          "clock: time goes on {} ahead of the wall clock, after time stamps already used; "
          "{}% slow until the wall clock catches up in {}",
          size, 100 / kCatchUpDivisor, FormatDuration(step.lead * kCatchUpDivisor));
      break;
    case StepKind::kBackFollowed:
      logger->Warnf("clock: wall clock stepped back {}, more than {}: time goes back with it", size,
                    FormatDuration(kMaxLead));
      break;
    case StepKind::kForward:
      if (step.lead == nanoseconds::zero()) {
        logger->Warnf("clock: wall clock stepped forward {}", size);
      } else {
        logger->Warnf(
            "clock: wall clock stepped forward {}; {} of it closes the lead of an "
            "earlier step back",
            size, FormatDuration(step.lead));
      }
      break;
    case StepKind::kNone:
      break;
  }
}

}  // namespace plx::core
