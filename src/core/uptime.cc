#include "core/uptime.h"

namespace plx::core {

UptimeCounter::UptimeCounter(Clock& clock) : clock_(clock), start_(clock_.Monotonic()) {}

uint32_t UptimeCounter::Seconds() const {
  const auto elapsed = clock_.Monotonic() - start_;
  if (elapsed.count() < 0) return 1;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  return static_cast<uint32_t>(1 + static_cast<uint64_t>(whole));
}

const UptimeCounter& ProcessUptime() {
  static const UptimeCounter counter;
  return counter;
}

namespace {
// Starts the process-wide counter during static initialisation rather than at its first
// reading, so that it measures from (close to) process start.
[[maybe_unused]] const UptimeCounter& kStartAtLoad = ProcessUptime();
}  // namespace

}  // namespace plx::core
