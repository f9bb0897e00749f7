/*
 * Implements the real time source on the standard library's system clock and condition variable.
 */
#include "checkin/clock.h"

namespace plx::checkin {

namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
               std::chrono::nanoseconds d, const std::function<bool()>& stop) override {
    // Returns stop() as evaluated last, so a stop arriving right at the deadline still yields
    // true.
    return cv.wait_for(lk, d, stop);
  }
};

}  // namespace

Clock& SystemClock() {
  // Never deleted, so threads running during static destruction still have a clock.
  static RealClock* clock = new RealClock;
  return *clock;
}

}  // namespace plx::checkin
