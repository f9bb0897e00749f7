/*
 * Turns strings, durations, doubles and dates into text without consulting the locale. Quoting
 * walks the input once, escaping ASCII bytes by table and passing longer UTF-8 sequences through a
 * strict decoder, so broken input still gives readable output. Both number formats share one path:
 * the double is split into its shortest digits and a decimal exponent, then the exponent picks
 * plain or exponent notation. They differ in where that switch happens and in how they treat
 * infinities and NaN. The functions keep no state between calls.
 */
#include "core/textfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "fmt/format.h"

namespace plx::core {

// ---------------------------------------------------------------------------------------
// Quote

namespace {

struct CodeRange {
  uint32_t lo, hi;
};

// Must be sorted by `lo` and free of overlaps, because the lookup is a binary search.
constexpr CodeRange kPrintableRanges[] = {
#include "core/printable_ranges.inc"
};

// Finds the first range that starts after cp; the range before it is then the only one that can
// hold cp. A cp below the first range has no such predecessor.
bool IsPrintableNonAscii(uint32_t cp) {
  auto it = std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), cp,
                             [](uint32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(kPrintableRanges) && cp <= std::prev(it)->hi;
}

bool IsContinuation(uint8_t b) {
  return (b & 0xC0) == 0x80;
}

// Decodes the UTF-8 sequence at s[i] (a byte >= 0x80). Returns its length and sets cp,
// or 0 for an invalid, overlong, surrogate or truncated sequence.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  // Reads without a bounds check, so each branch tests `left` before it asks for a later byte.
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  const size_t left = s.size() - i;
  const uint8_t b0 = b(0);
  // Lead bytes start at C2 because C0 and C1 could only begin overlong forms. For example C2 B5
  // gives 0x02 << 6 | 0x35 = 0xB5.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !IsContinuation(b(1))) return 0;
    cp = (uint32_t{b0} & 0x1F) << 6 | (b(1) & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    // Second byte bounds exclude overlong forms (E0) and surrogates (ED).
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b(1) < lo || b(1) > hi || !IsContinuation(b(2))) return 0;
    cp = (uint32_t{b0} & 0x0F) << 12 | (uint32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    // Second byte bounds exclude overlong forms (F0) and code points above U+10FFFF (F4).
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b(1) < lo || b(1) > hi || !IsContinuation(b(2)) || !IsContinuation(b(3))) return 0;
    cp = (uint32_t{b0} & 0x07) << 18 | (uint32_t{b(1)} & 0x3F) << 12 |
         (uint32_t{b(2)} & 0x3F) << 6 | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

// Writes exactly `digits` digits, highest first, with leading zeros: 0xB5 with 4 digits is "00b5".
// Higher bits of v are dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

// Expects c below 0x80: a larger byte would fall through to the last branch and be written raw.
void AppendAsciiQuoted(std::string& out, uint8_t c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    AppendHex(out, c, 2);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

}  // namespace

// Appends to what `out` already holds. `text` must not point into `out`, as growing the string can
// move its storage.
void AppendQuoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      AppendAsciiQuoted(out, c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(text, i, cp);
    if (len == 0) {
      // Only the one bad byte is escaped and decoding resumes at the next, so a valid character
      // behind it survives: E2 41 becomes \xe2A.
      out += "\\x";
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    if (IsPrintableNonAscii(cp)) {
      out.append(text.substr(i, len));
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      AppendHex(out, cp, 4);
    } else {
      out += "\\U";
      AppendHex(out, cp, 8);
    }
    i += len;
  }
  out.push_back('"');
}

std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

// ---------------------------------------------------------------------------------------
// FormatDuration

namespace {

constexpr uint64_t kNanosPerMicro = 1000;
constexpr uint64_t kNanosPerMilli = 1000 * kNanosPerMicro;
constexpr uint64_t kNanosPerSecond = 1000 * kNanosPerMilli;

// Appends v / 10^digits, then its remainder as a fraction without trailing zeros.
void AppendScaled(std::string& out, uint64_t v, int digits) {
  uint64_t scale = 1;
  for (int k = 0; k < digits; ++k) scale *= 10;
  fmt::format_to(std::back_inserter(out), "{}", v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  // Ends because frac is not zero here. Dropping a digit with each zero keeps the padding right:
  // 1050000 with 6 digits leaves 50000, cut to 5 with 2 digits, which prints as "1.05".
  while (frac % 10 == 0) {
    frac /= 10;
    --digits;
  }
  fmt::format_to(std::back_inserter(out), ".{:0{}}", frac, digits);
}

}  // namespace

// Below one second a single unit is used, as in "1.5ms"; from there on hours, minutes and seconds,
// as in "1h1m1.5s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // The magnitude in unsigned arithmetic, so that the most negative count works too.
  uint64_t u = static_cast<uint64_t>(n);
  if (n < 0) {
    out.push_back('-');
    // Two's complement negation on the unsigned value; negating n itself would overflow for the
    // minimum, whose magnitude is 2^63.
    u = ~u + 1;
  }
  if (u < kNanosPerSecond) {
    if (u < kNanosPerMicro) {
      AppendScaled(out, u, 0);
      out += "ns";
    } else if (u < kNanosPerMilli) {
      AppendScaled(out, u, 3);
      out += "\u00b5s";
    } else {
      AppendScaled(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t secs = u / kNanosPerSecond;
  const uint64_t hours = secs / 3600;
  const uint64_t minutes = secs / 60 % 60;
  if (hours > 0) fmt::format_to(std::back_inserter(out), "{}h", hours);
  // Minutes are printed after hours even when zero, so 3600 s reads "1h0m0s".
  if (hours > 0 || minutes > 0) fmt::format_to(std::back_inserter(out), "{}m", minutes);
  AppendScaled(out, u % (60 * kNanosPerSecond), 9);
  out.push_back('s');
  return out;
}

// ---------------------------------------------------------------------------------------
// Numbers

namespace {

// Decimal exponents printed in plain notation: [min, end).
constexpr int kPayloadPlainMinExp = -6;
// Exclusive: 1e20 is still written out in full, 1e21 gets an exponent.
constexpr int kPayloadPlainEndExp = 21;
constexpr int kGeneralPlainMinExp = -4;
// 100000 stays plain, while 1000000 becomes "1e+06".
constexpr int kGeneralPlainEndExp = 6;
constexpr int kMaxSignificantDigits = 17;

// A finite double as its shortest round-trip digits: (-)d.ddd x 10^exp.
struct Decimal {
  // `exp` is the power of ten of the first digit, and `digits` holds n characters with no
  // terminator. 123.45 is digits "12345", n 5, exp 2.
  bool negative = false;
  int n = 0;
  char digits[kMaxSignificantDigits + 1];
  int exp = 0;
};

// v must be finite: the digit loop stops only at the 'e', which "inf" and "nan" lack. Both callers
// sort those out first.
Decimal Decompose(double v) {
  char buf[kMaxDoubleChars];
  const char* const last =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; *p != 'e'; ++p)
    if (*p != '.') d.digits[d.n++] = *p;
  // p stands on the 'e'; a sign follows it even for positive exponents, so the exponent's digits
  // begin at p + 2.
  const bool exp_negative = p[1] == '-';
  for (p += 2; p < last; ++p) d.exp = d.exp * 10 + (*p - '0');
  if (exp_negative) d.exp = -d.exp;
  return d;
}

char* Copy(char* out, const char* from, int n) {
  std::memcpy(out, from, static_cast<size_t>(n));
  return out + n;
}

char* Zeros(char* out, int n) {
  for (int k = 0; k < n; ++k) *out++ = '0';
  return out;
}

// "123.45", "0.00012", "1200": the digits with the point moved, padded with zeros.
char* WritePlain(const Decimal& d, char* out) {
  if (d.negative) *out++ = '-';
  if (d.exp < 0) {
    *out++ = '0';
    *out++ = '.';
    // 0.00012 has exp -4, so three zeros go between the point and "12".
    out = Zeros(out, -d.exp - 1);
    return Copy(out, d.digits, d.n);
  }
  // No fraction is left: 1200 is "12" with exp 3, so 3 - 1 = 2 zeros follow.
  if (d.exp >= d.n - 1) return Zeros(Copy(out, d.digits, d.n), d.exp - (d.n - 1));
  out = Copy(out, d.digits, d.exp + 1);
  *out++ = '.';
  return Copy(out, d.digits + d.exp + 1, d.n - d.exp - 1);
}

// "1.5e+300", "1e-07": the exponent signed and padded to `min_exp_digits`.
char* WriteExponent(const Decimal& d, int min_exp_digits, char* out) {
  if (d.negative) *out++ = '-';
  *out++ = d.digits[0];
  if (d.n > 1) {
    *out++ = '.';
    out = Copy(out, d.digits + 1, d.n - 1);
  }
  *out++ = 'e';
  *out++ = d.exp < 0 ? '-' : '+';
  const int e = d.exp < 0 ? -d.exp : d.exp;
  // Three digits are the most a double's exponent needs, as in 5e-324.
  char tmp[4];
  const int len = static_cast<int>(std::to_chars(tmp, tmp + sizeof tmp, e).ptr - tmp);
  // A negative count adds nothing, so a three-digit exponent is written whole.
  out = Zeros(out, min_exp_digits - len);
  return Copy(out, tmp, len);
}

}  // namespace

// Returns the length written, with no terminator, or 0 for infinity and NaN, which
// AppendPayloadDouble reports as false with `out` untouched.
size_t FormatPayloadDouble(double v, char* buf) {
  if (!std::isfinite(v)) return 0;
  const Decimal d = Decompose(v);
  char* last;
  // Negative zero keeps its sign and prints as "-0".
  if (v == 0 || (d.exp >= kPayloadPlainMinExp && d.exp < kPayloadPlainEndExp)) {
    last = WritePlain(d, buf);
  } else {
    // Two exponent digits at least, but a negative one-digit exponent stays one digit.
    last = WriteExponent(d, d.exp < 0 ? 1 : 2, buf);
  }
  return static_cast<size_t>(last - buf);
}

bool AppendPayloadDouble(std::string& out, double v) {
  char buf[kMaxDoubleChars];
  const size_t n = FormatPayloadDouble(v, buf);
  if (n == 0) return false;
  out.append(buf, n);
  return true;
}

// Unlike the payload form, this one has a text for each double, and its exponents have at least
// two digits: 0.00001 is "1e-05".
std::string FormatGeneralDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Decimal d = Decompose(v);
  char buf[kMaxDoubleChars];
  char* const last = d.exp >= kGeneralPlainMinExp && d.exp < kGeneralPlainEndExp
                         ? WritePlain(d, buf)
                         : WriteExponent(d, 2, buf);
  return std::string(buf, last);
}

// ---------------------------------------------------------------------------------------
// Dates

std::string FormatRfc1123(std::chrono::system_clock::time_point tp, std::string_view zone_text) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor, not a truncating cast, keeps times before 1970 right: half a second before the epoch is
  // 23:59:59 of the day before, and the time of day is never negative.
  const auto secs = floor<seconds>(tp);
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  // The weekday encoding counts from Sunday as 0, matching kDays; months count from 1, hence the -
  // 1. `zone_text` is only printed and shifts nothing: any offset must already be in `tp`.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), zone_text);
}

// The epoch gives "Thu, 01 Jan 1970 00:00:00 UTC".
std::string FormatRfc1123Utc(std::chrono::system_clock::time_point tp) {
  return FormatRfc1123(tp, "UTC");
}

}  // namespace plx::core
