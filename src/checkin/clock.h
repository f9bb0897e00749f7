// Clock: the time source of the check-in package, so that tests can drive watchdogs and
// schedules through minutes in milliseconds. SystemClock() is the real one.
//
// Threads: implementations are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace plx::checkin {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // With `lk` held: waits on `cv` until `d` has passed on this clock or `stop()` holds
  // (checked whenever cv is notified); returns stop(). `lk` is released while waiting.
  virtual bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                       std::chrono::nanoseconds d, const std::function<bool()>& stop) = 0;
};

// The wall clock and real waiting.
Clock& SystemClock();

}  // namespace plx::checkin
