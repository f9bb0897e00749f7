/*
 * Turns elapsed base time into scaled time by one multiplication, and a scaled wait into a base
 * wait by the matching division. Both readings add the same scaled elapsed time to their own start
 * point, so wall and monotonic time advance together. The parser checks two text settings and
 * yields the scale and wall start in the types the constructor takes.
 */
#include "core/scaled_clock.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace plx::core {

ScaledClock::ScaledClock(Clock& base, double scale,
                         std::optional<std::chrono::system_clock::time_point> wallStart)
    : base_(base),
      scale_(scale),
      monoStart_(base.Monotonic()),
      wallStart_(wallStart ? *wallStart : base.Now()) {
  // Written as !(scale >= 1) so that NaN, for which the comparison is false, is refused too.
  if (!(scale >= 1) || !std::isfinite(scale)) throw ProgrammingError("clock scale below 1");
}

std::chrono::nanoseconds ScaledClock::Scaled(std::chrono::nanoseconds d) const {
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * scale_));
}

std::chrono::system_clock::time_point ScaledClock::Now() {
  return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          Scaled(base_.Monotonic() - monoStart_));
}

std::chrono::steady_clock::time_point ScaledClock::Monotonic() {
  return monoStart_ + Scaled(base_.Monotonic() - monoStart_);
}

bool ScaledClock::WaitFor(Mutex& mu, CondVar& cv, std::chrono::nanoseconds d,
                          const std::function<bool()>& stop) {
  // Truncates toward zero: 1 s at scale 60 waits 16666666 ns, and a wait shorter than `scale`
  // nanoseconds becomes zero.
  const auto real =
      std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) / scale_));
  return base_.WaitFor(mu, cv, real, stop);
}

namespace {

template <class T>
bool ParseWhole(std::string_view text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // Refuses trailing text: "10x" parses as 10 but stops before the end.
  return ec == std::errc() && ptr == end;
}

}  // namespace

Result<ScaledClockSettings> ParseScaledClockSettings(std::string_view scale,
                                                     std::string_view wallStartUnix) {
  ScaledClockSettings s;
  // NaN would pass both range tests, hence isfinite.
  if (!scale.empty()) {
    // Above a million a nanosecond wait rounds to nothing and a day passes in a tick.
    if (!ParseWhole(scale, s.scale) || !std::isfinite(s.scale) || s.scale < 1 || s.scale > 1e6) {
      return Error("clock scale must be a number from 1 to 1000000");
    }
  }
  if (!wallStartUnix.empty()) {
    int64_t secs = 0;
    if (!ParseWhole(wallStartUnix, secs) || secs < 0) {
      return Error("clock wall start must be whole Unix seconds");
    }
    s.wallStart = std::chrono::system_clock::time_point(std::chrono::seconds(secs));
  }
  return s;
}

}  // namespace plx::core
