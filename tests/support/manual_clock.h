// A test clock: time moves only when the test says so (Set, Advance). Wall and monotonic
// time move together, unless the test steps the wall clock alone (StepWall). Waiters wake
// when the clock reaches their deadline: Advance notifies them, and a short real-time
// backstop covers a notification that raced the start of a wait. A test can move time to
// the earliest deadline of the waits under way (NextDeadline). Safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "core/clock.h"

namespace plx::test_support {

class ManualClock final : public core::Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1600000000)))
      : wall_(start) {}

  std::chrono::system_clock::time_point Now() override {
    core::MutexLock lk(mu_);
    return wall_;
  }
  std::chrono::steady_clock::time_point Monotonic() override {
    core::MutexLock lk(mu_);
    return std::chrono::steady_clock::time_point(elapsed_);
  }

  // Moves wall time to `t` (monotonic time moves by the same amount, never backwards when
  // `t` is earlier: a wall clock set back does not turn monotonic time back).
  void Set(std::chrono::system_clock::time_point t) {
    // Notified under the lock: a waiter leaves (and may destroy its condition variable)
    // only after taking the lock, so no notification reaches a destroyed one.
    core::MutexLock lk(mu_);
    if (t > wall_) elapsed_ += t - wall_;
    wall_ = t;
    for (auto* cv : waiting_) cv->NotifyAll();
  }
  // Moves both clocks forward by `d`.
  void Advance(std::chrono::nanoseconds d) { Set(Now() + d); }
  // Sets the wall clock back or forward by `d` without moving monotonic time.
  void StepWall(std::chrono::nanoseconds d) {
    core::MutexLock lk(mu_);
    wall_ += d;
  }

  bool WaitFor(core::Mutex& mu, core::CondVar& cv, std::chrono::nanoseconds d,
               const std::function<bool()>& stop) override PLX_REQUIRES(mu) {
    auto deadline = Monotonic() + d;
    Enter(&cv, deadline);
    bool stopped = false;
    while (!(stopped = stop()) && Monotonic() < deadline) {
      cv.WaitFor(mu, std::chrono::milliseconds(2));
    }
    Leave(&cv, deadline);
    return stopped;
  }

  // The earliest monotonic deadline of the waits under way; none while nothing waits.
  std::optional<std::chrono::steady_clock::time_point> NextDeadline() {
    core::MutexLock lk(mu_);
    if (deadlines_.empty()) return std::nullopt;
    return *deadlines_.begin();
  }

  // The number of waits begun so far.
  size_t Waits() {
    core::MutexLock lk(mu_);
    return waits_;
  }
  // Blocks (up to 5 s of real time) until `n` waits have begun.
  bool AwaitWaits(size_t n) {
    for (int i = 0; i < 5000; ++i) {
      if (Waits() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  void Enter(core::CondVar* cv, std::chrono::steady_clock::time_point deadline) {
    core::MutexLock lk(mu_);
    waiting_.insert(cv);
    deadlines_.insert(deadline);
    waits_++;
  }
  void Leave(core::CondVar* cv, std::chrono::steady_clock::time_point deadline) {
    core::MutexLock lk(mu_);
    waiting_.erase(cv);
    deadlines_.erase(deadlines_.find(deadline));
  }

  core::Mutex mu_;
  std::chrono::system_clock::time_point wall_ PLX_GUARDED_BY(mu_);
  std::chrono::nanoseconds elapsed_ PLX_GUARDED_BY(mu_){0};
  std::set<core::CondVar*> waiting_ PLX_GUARDED_BY(mu_);
  std::multiset<std::chrono::steady_clock::time_point> deadlines_ PLX_GUARDED_BY(mu_);
  size_t waits_ PLX_GUARDED_BY(mu_) = 0;
};

}  // namespace plx::test_support
