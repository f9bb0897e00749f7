// Test clock for the check-in package: time moves only when the test says so. Waiters
// wake when the clock reaches their deadline (Advance notifies them; a short real-time
// backstop covers a notification that raced the start of a wait).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "checkin/clock.h"

namespace plx::checkin {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start) : now_(start) {}

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }

  void Set(std::chrono::system_clock::time_point t) {
    std::set<std::condition_variable*> wake;
    {
      std::lock_guard lk(mu_);
      now_ = t;
      wake = waiting_;
    }
    for (auto* cv : wake) cv->notify_all();
  }
  void Advance(std::chrono::nanoseconds d) { Set(Now() + d); }

  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
               std::chrono::nanoseconds d, const std::function<bool()>& stop) override {
    auto deadline = Now() + d;
    Enter(&cv);
    bool stopped = false;
    while (!(stopped = stop()) && Now() < deadline) cv.wait_for(lk, std::chrono::milliseconds(2));
    Leave(&cv);
    return stopped;
  }

  // The number of waits begun so far.
  size_t Waits() {
    std::lock_guard lk(mu_);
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
  void Enter(std::condition_variable* cv) {
    std::lock_guard lk(mu_);
    waiting_.insert(cv);
    waits_++;
  }
  void Leave(std::condition_variable* cv) {
    std::lock_guard lk(mu_);
    waiting_.erase(cv);
  }

  std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::set<std::condition_variable*> waiting_;
  size_t waits_ = 0;
};

}  // namespace plx::checkin
