// Text → value parsers of the option kinds, with the command line's number syntax:
// integers take an optional sign (signed kinds only) and the base prefixes 0x (16),
// 0o or a leading 0 (8) and 0b (2), with "_" allowed between digits; floats are decimal
// or hexadecimal (with a binary exponent), or Inf/Infinity/NaN in any case; durations are
// a sequence of decimal numbers with units ns, us, µs, ms, s, m, h ("1h2m3.5s", "-1.5s").
//
// Every parser returns the value it produced together with a status. On failure the value
// is what the kind stores for a rejected text: 0 or false for text that does not parse,
// the kind's largest or smallest value for a number out of range (±infinity for a
// float), 0 for a duration out of range. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace plx::config {

enum class ParseStatus { kOk, kSyntax, kRange };

// "parse error" or "value out of range"; empty for kOk.
std::string_view ParseStatusText(ParseStatus status);

template <class T>
struct Parsed {
  T value{};
  ParseStatus status = ParseStatus::kOk;
  bool ok() const { return status == ParseStatus::kOk; }
};

Parsed<bool> ParseBool(std::string_view text);
Parsed<int64_t> ParseInt64(std::string_view text);
Parsed<uint64_t> ParseUint64(std::string_view text);
Parsed<double> ParseFloat64(std::string_view text);
Parsed<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace plx::config
