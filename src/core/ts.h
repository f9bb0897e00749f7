// Ts: whole seconds since the Unix epoch (UTC) as an unsigned 32-bit count. All
// arithmetic wraps at 32 bits. A plain value type; safe to copy between threads.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>

namespace plx::core {

struct Ts {
  uint32_t sec = 0;

  constexpr Ts() = default;
  constexpr explicit Ts(uint32_t s) : sec(s) {}

  // The current second of the process clock (core::SystemClock()).
  static Ts Now();
  // Seconds of `t` since the Unix epoch, truncated to 32 bits.
  static Ts FromTime(std::chrono::system_clock::time_point t);
  std::chrono::system_clock::time_point Time() const;

  constexpr Ts Add(uint32_t n) const { return Ts(sec + n); }
  constexpr Ts Sub(uint32_t n) const { return Ts(sec - n); }
  // d must be positive; 0 throws ProgrammingError.
  Ts Floor(uint32_t d) const;
  Ts Ceil(uint32_t d) const;
  // Floor(d) followed by RandomlyWithinNext.
  Ts RandomlyWithin(uint32_t d, std::initializer_list<uint32_t> seeds = {}) const;
  // This second plus a pseudo-random offset in [0, d) derived from the MD5 digest of
  // the big-endian bytes of (sec + first seed); the same inputs give the same offset.
  Ts RandomlyWithinNext(uint32_t d, std::initializer_list<uint32_t> seeds = {}) const;

  friend constexpr auto operator<=>(Ts a, Ts b) = default;
};

}  // namespace plx::core
