// Whole-text number parsing for the wire protocols and the sender tool.
//
// Both parsers accept the entire text or nothing: no blanks, no trailing bytes. They keep
// no state, allocate nothing on the usual path and are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace plx::ingest {

// Digits only (no sign, no blanks), the value must fit in 64 bits.
std::optional<uint64_t> ParseDecimalU64(std::string_view text);

// Decimal floating-point notation: an optional sign, digits with an optional fraction,
// an optional exponent ("1.5", "-.5", "+2e3", "7."). The words for infinity and
// not-a-number and hexadecimal forms are not numbers here. A value too large for a
// double fails; a value too small to represent rounds to zero (or a subnormal) as a
// correctly rounded conversion does.
std::optional<double> ParseDecimalDouble(std::string_view text);

}  // namespace plx::ingest
