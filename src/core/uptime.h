// The process uptime counter: unsigned 32-bit whole seconds since the process started,
// starting at 1. Computed from a monotonic clock instead of a ticking task: 1 + the whole
// seconds elapsed since start, so no thread is needed and the value never lags.
//
// Threads: Seconds() and GetUptimeSeconds() are lock-free and safe from any thread (the
// start instant is fixed at construction). Tests build an UptimeCounter on a clock of
// their own; the product reads the process-wide instance.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace plx::core {

class UptimeCounter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Starts counting now, by `clock` (the real monotonic clock by default).
  explicit UptimeCounter(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // 1 + whole seconds since construction; 1 if the clock reads earlier than the start.
  // Wraps at 2^32 like any 32-bit second count.
  uint32_t Seconds() const;

 private:
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
};

// The process-wide counter; it starts while the program's static objects are set up.
const UptimeCounter& ProcessUptime();

inline uint32_t GetUptimeSeconds() {
  return ProcessUptime().Seconds();
}

}  // namespace plx::core
