// ScaledClock: a clock that runs `scale` times faster than a base clock, from the moment
// it is made. Wall time starts at `wallStart` (or the base clock's wall time) and moves
// by `scale` times the base clock's monotonic time since then, so a wall clock stepped on
// the host does not move it; monotonic time moves the same way from the base's start.
// WaitFor(d) waits d / scale on the base clock.
//
// Used only by test builds of the program, to run minutes in seconds; the product ships
// the plain system clock. Threads: safe from any thread (state is fixed at construction).
// The base clock must outlive it. A scale below 1 is a ProgrammingError.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace plx::core {

class ScaledClock final : public Clock {
 public:
  ScaledClock(Clock& base, double scale,
              std::optional<std::chrono::system_clock::time_point> wallStart = std::nullopt);

  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point Monotonic() override;
  bool WaitFor(Mutex& mu, CondVar& cv, std::chrono::nanoseconds d,
               const std::function<bool()>& stop) override PLX_REQUIRES(mu);

  double Scale() const { return scale_; }

 private:
  std::chrono::nanoseconds Scaled(std::chrono::nanoseconds d) const;

  Clock& base_;
  const double scale_;
  const std::chrono::steady_clock::time_point monoStart_;
  const std::chrono::system_clock::time_point wallStart_;
};

// Settings of a scaled clock as given in text (for example from the environment): the
// scale (empty → 1; a decimal ≥ 1) and the wall start in Unix seconds (empty → none).
struct ScaledClockSettings {
  double scale = 1;
  std::optional<std::chrono::system_clock::time_point> wallStart;
};
Result<ScaledClockSettings> ParseScaledClockSettings(std::string_view scale,
                                                     std::string_view wallStartUnix);

}  // namespace plx::core
