// Number parsing for the wire protocols and the sender tool.
//
// The two Parse functions accept the entire text or nothing: no blanks, no trailing bytes.
// ScanShortDecimal reads a number at the front of a text for a decoder that checks what
// follows itself. None keeps state, none allocates on the usual path, all are safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace plx::ingest {

// A short plain decimal at the start of [p, end): an optional minus sign, then 1 to 15
// digits with at most one point among them; the scan stops at the first byte that is
// neither a digit nor the first point. Stores the value in `out`, correctly rounded as the
// full conversion rounds it, and returns where the scan stopped; returns nullptr, leaving
// `out` alone, when no such number is there (no digit, more than 15), and the caller then
// takes the full conversion. Whether the number ends where the field ends is the caller's
// to check. Inline: the line decoder calls it for every value.
//
// Why the result is exact: 15 digits form an integer N below 2^53 and the fraction has k
// <= 15 digits, so N and 10^k are both exact doubles, and one division, correctly rounded,
// gives the double nearest to N / 10^k, which is the number the text denotes.
inline const char* ScanShortDecimal(const char* p, const char* end, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr int kMaxDigits = 15;
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  uint64_t n = 0;
  int digits = 0;
  int pointAt = -1;  // digits before the point, -1 without one
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d < 10) {
      if (++digits > kMaxDigits) return nullptr;
      n = n * 10 + d;
    } else if (*p == '.' && pointAt < 0) {
      pointAt = digits;
    } else {
      break;
    }
  }
  if (digits == 0) return nullptr;
  double v = static_cast<double>(n);
  if (pointAt >= 0 && pointAt < digits) v /= kPow10[digits - pointAt];
  out = negative ? -v : v;
  return p;
}

// Digits only (no sign, no blanks), the value must fit in 64 bits.
std::optional<uint64_t> ParseDecimalU64(std::string_view text);

// Decimal floating-point notation: an optional sign, digits with an optional fraction,
// an optional exponent ("1.5", "-.5", "+2e3", "7."). The words for infinity and
// not-a-number and hexadecimal forms are not numbers here. A value too large for a
// double fails; a value too small to represent rounds to zero (or a subnormal) as a
// correctly rounded conversion does.
std::optional<double> ParseDecimalDouble(std::string_view text);

}  // namespace plx::ingest
