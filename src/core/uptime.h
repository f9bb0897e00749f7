// The process uptime counter: unsigned 32-bit whole seconds since the process started,
// starting at 1. Computed from the monotonic time of a core::Clock instead of a ticking
// task: 1 + the whole seconds elapsed since start, so no thread is needed and the value
// never lags, and setting the wall clock does not move it.
//
// Threads: Seconds() and GetUptimeSeconds() are safe from any thread (the start instant
// is fixed at construction; the clock is). Tests build an UptimeCounter on a clock of
// their own; the product reads the process-wide instance, on the system clock.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/clock.h"

namespace plx::core {

class UptimeCounter {
 public:
  // Starts counting now, by the monotonic time of `clock`, which must outlive the counter.
  explicit UptimeCounter(Clock& clock = SystemClock());

  // 1 + whole seconds since construction; 1 if the clock reads earlier than the start.
  // Wraps at 2^32 like any 32-bit second count.
  uint32_t Seconds() const;

 private:
  Clock& clock_;
  const std::chrono::steady_clock::time_point start_;
};

// The process-wide counter; it starts while the program's static objects are set up.
const UptimeCounter& ProcessUptime();

inline uint32_t GetUptimeSeconds() {
  return ProcessUptime().Seconds();
}

}  // namespace plx::core
