// The system's fixed text forms, implemented once for every module: quoted text,
// durations, numbers in the payload and general forms, and RFC 1123 dates.
//
// All functions are pure and safe from any thread; none depends on the C or C++ locale.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace plx::core {

// `text` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v; other bytes
// below 0x20 and 0x7f as \xNN (two lower-case hex digits); bytes that are not valid UTF-8
// as \xNN; printable non-ASCII characters as they are; other code points as \uXXXX, or
// \UXXXXXXXX above U+FFFF. Printable means a letter, mark, number, punctuation or symbol,
// or the ASCII blank.
std::string Quote(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);

// "0s" for zero. Below one second the largest unit that fits of ns, µs (U+00B5), ms with
// a fraction trimmed of trailing zeros ("100ns", "1.5µs", "312.5ms"); from one second on
// hours, minutes and seconds with a trimmed fraction ("1.2s", "2m5s", "1h0m0s",
// "72h3m0.5s"). Negative durations carry a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// Enough room for any finite double in either number form.
inline constexpr size_t kMaxDoubleChars = 32;

// The payload form of a finite double: the shortest decimal that reads back as the same
// double, plain for zero and magnitudes in [1e-6, 1e21) ("0.000001", "123.5"), otherwise
// with an exponent of at least two digits, a single negative digit excepted ("1e-7",
// "1.5e-7", "1e-10", "1e+21"). Negative zero is "-0" (it reads back as itself).
// Writes into `buf` (at least kMaxDoubleChars bytes) and returns the length; returns 0 and
// writes nothing for infinities and NaN, which callers must not pass (the payload has no
// form for them).
size_t FormatPayloadDouble(double v, char* buf);
// Appends the payload form to `out`; false (and nothing appended) for a non-finite value.
bool AppendPayloadDouble(std::string& out, double v);

// The general form: the shortest round-trip decimal, plain when the decimal exponent lies
// in [-4, 6) ("30", "123456", "0.0001", "3.14"), otherwise with a signed exponent of at
// least two digits ("1e+06", "1.234567e+06", "1.5e-05"); "+Inf", "-Inf" and "NaN".
std::string FormatGeneralDouble(double v);

// "Tue, 15 Dec 2026 01:02:03 " followed by `zone_text`: the instant's UTC calendar fields
// with English day and month names. `zone_text` must name UTC ("UTC", "GMT", "+0000").
std::string FormatRfc1123(std::chrono::system_clock::time_point tp, std::string_view zone_text);
// FormatRfc1123(tp, "UTC").
std::string FormatRfc1123Utc(std::chrono::system_clock::time_point tp);

}  // namespace plx::core
