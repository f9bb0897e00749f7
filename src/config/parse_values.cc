/*
 * Converts option text to booleans, integers, floats and durations without throwing on bad input,
 * reporting the outcome as a status beside the value. Both integer parsers share one unsigned
 * digit loop, and the signed one adds the sign and its own limits afterwards. Floats are first
 * matched against the special words, then checked by a strict grammar, and only then handed to the
 * C library. Durations are summed as an unsigned nanosecond magnitude, with the sign applied last.
 */
#include "config/parse_values.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>

namespace plx::config {
namespace {

// Folds ASCII letters only, so the result does not depend on the process locale.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the underscores in `s` only ever separate digits (a base prefix counts as a
// digit), as the integer and float syntax requires.
bool UnderscoresOk(std::string_view s) {
  // Holds the class of the previous character, which is enough to judge each underscore: "1_000"
  // and "0x_ff" pass, while "_1", "1__0" and "1_" fail.
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if (IsDigit(s[i]) || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit, so "1_.5" stops here.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Parsed<uint64_t> Syntax() {
  return {0, ParseStatus::kSyntax};
}

// Unsigned digits with an optional base prefix; no sign.
Parsed<uint64_t> ParseUnsigned(std::string_view s) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (s.empty()) return Syntax();
  const std::string_view whole = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // Three characters are required so that a bare "0x" is not taken as a prefix: it falls to the
    // octal branch, where "x" is no valid digit. A lone "0" also goes there, leaves no digits and
    // yields 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // In base 10 the cutoff is 1844674407370955162. One less than that, times ten, is
  // 18446744073709551610, which still fits, so the multiplication below cannot wrap once n has
  // passed the test.
  const uint64_t cutoff = kMax / base + 1;  // n >= cutoff: n * base overflows
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    uint64_t d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a') + 10;
    } else {
      return Syntax();
    }
    // Letters up to z are given digit values first, so this one test rejects both "9" in octal and
    // "g" in hexadecimal.
    if (d >= base) return Syntax();
    // Returns without looking at the remaining characters, so an overlong number followed by junk
    // reports a range error and not a syntax error.
    if (n >= cutoff) return {kMax, ParseStatus::kRange};
    n *= base;
    const uint64_t n1 = n + d;
    // The addition can still wrap: 18446744073709551610 plus 5 is the maximum, while plus 6 comes
    // out as 0, which is less than n.
    if (n1 < n) return {kMax, ParseStatus::kRange};
    n = n1;
  }
  // The check runs on the text with its base prefix, since "0x_1" is valid only because the prefix
  // counts as a digit.
  if (underscores && !UnderscoresOk(whole)) return Syntax();
  return {n, ParseStatus::kOk};
}

// Only `s` is folded, so `word` must be given in lower case.
size_t CommonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && Lower(s[n]) == word[n]) n++;
  return n;
}

// Inf, Infinity (optionally signed) and NaN, the whole text only.
bool Special(std::string_view s, double& out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    // NaN is accepted without a sign only; "+nan" takes the sign branch above, fails to match
    // "infinity" and is later refused by the float grammar.
    if (s.size() == 3 && CommonPrefixIgnoreCase(s, "nan") == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  const size_t n = CommonPrefixIgnoreCase(rest, "infinity");
  // Lengths 3 and 8 are "inf" and "infinity". Requiring the match to cover the rest refuses both
  // "infin" (5 matched) and "info" (3 matched of 4).
  if ((n == 3 || n == 8) && n == rest.size()) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Checks the float syntax and returns the text without underscores for the C parser.
bool FloatSyntax(std::string_view s, std::string& clean) {
  // strtod takes more than this syntax allows, such as leading spaces or a hexadecimal number
  // without an exponent, so the whole text is checked here first.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool sawDot = false, sawDigits = false, underscores = false;
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawDot) return false;
      sawDot = true;
    } else if (IsDigit(c) || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return false;
  // "e" is a digit in hexadecimal, hence the different exponent letter.
  const char expChar = hex ? 'p' : 'e';
  if (i < s.size() && Lower(s[i]) == expChar) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    bool expDigits = false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
      } else {
        expDigits = true;
      }
    }
    // Refuses an exponent without digits, such as "1e" or "1e+".
    if (!expDigits) return false;
  } else if (hex) {
    return false;  // a hexadecimal float needs its binary exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoresOk(s)) return false;
  clean.clear();
  for (char c : s)
    if (c != '_') clean.push_back(c);
  return true;
}

// Pins the decimal point to "." whatever locale the process has set. The object is made on first
// use and kept for the life of the process.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

std::string_view ParseStatusText(ParseStatus status) {
  switch (status) {
    case ParseStatus::kOk:
      return {};
    case ParseStatus::kSyntax:
      return "parse error";
    case ParseStatus::kRange:
      return "value out of range";
  }
  return "parse error";
}

Parsed<bool> ParseBool(std::string_view t) {
  // Only these exact spellings count; mixed case such as "tRUE" is a syntax error.
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True")
    return {true, ParseStatus::kOk};
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False")
    return {false, ParseStatus::kOk};
  return {false, ParseStatus::kSyntax};
}

Parsed<uint64_t> ParseUint64(std::string_view text) {
  return ParseUnsigned(text);
}

Parsed<int64_t> ParseInt64(std::string_view text) {
  if (text.empty()) return {0, ParseStatus::kSyntax};
  bool neg = false;
  std::string_view s = text;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const Parsed<uint64_t> u = ParseUnsigned(s);
  if (u.status == ParseStatus::kSyntax) return {0, ParseStatus::kSyntax};
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // An overflow in ParseUnsigned arrives as the largest uint64_t, so it too is caught by one of
  // these two tests and clamped to the signed limit.
  if (!neg && u.value >= kCutoff) return {std::numeric_limits<int64_t>::max(), ParseStatus::kRange};
  if (neg && u.value > kCutoff) return {std::numeric_limits<int64_t>::min(), ParseStatus::kRange};
  if (neg) {
    // The magnitude 2^63 is allowed for negative numbers only and has no positive int64_t to
    // negate, so the minimum is returned directly.
    if (u.value == kCutoff) return {std::numeric_limits<int64_t>::min(), u.status};
    return {-static_cast<int64_t>(u.value), u.status};
  }
  return {static_cast<int64_t>(u.value), u.status};
}

Parsed<double> ParseFloat64(std::string_view text) {
  double special = 0;
  if (Special(text, special)) return {special, ParseStatus::kOk};
  std::string clean;
  if (!FloatSyntax(text, clean)) return {0, ParseStatus::kSyntax};
  char* end = nullptr;
  const double v = strtod_l(clean.c_str(), &end, CLocale());
  if (end != clean.c_str() + clean.size()) return {0, ParseStatus::kSyntax};
  // Overflow gives ±infinity and an error; underflow rounds to zero quietly.
  if (std::isinf(v)) return {v, ParseStatus::kRange};
  return {v, ParseStatus::kOk};
}

Parsed<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  using std::chrono::nanoseconds;
  constexpr Parsed<nanoseconds> kBad{nanoseconds{0}, ParseStatus::kSyntax};
  // The magnitude may reach 2^63, one more than the largest positive count, so that the most
  // negative duration can be expressed.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return {nanoseconds{0}, ParseStatus::kOk};
  if (s.empty()) return kBad;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return kBad;
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      // Tested before multiplying, so that v * 10 plus a digit stays within 64 bits; the test
      // after it then enforces the exact limit.
      if (v > kLimit / 10) return kBad;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return kBad;
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what 63 bits hold are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); j++) {
        // Surplus digits are still consumed but change neither f nor scale, so the fraction is cut
        // short and the unit is still found after it.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits are needed on at least one side of the point: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return kBad;
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) u++;
    // A number without a unit, such as "15" or the end of "1h30", is refused.
    if (u == 0) return kBad;
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xc2\xb5s" || unitText == "\xce\xbcs") {
      unit = 1000;
    } else if (unitText == "ms") {
      unit = 1000000;
    } else if (unitText == "s") {
      unit = 1000000000;
    } else if (unitText == "m") {
      unit = 60ull * 1000000000;
    } else if (unitText == "h") {
      unit = 3600ull * 1000000000;
    } else {
      return kBad;
    }
    if (v > kLimit / unit) return kBad;
    v *= unit;
    if (f > 0) {
      // For "1.5s", v is 1000000000, f is 5 and scale is 10, so 500000000 is added. The cast drops
      // what is below a nanosecond: "0.5ns" gives 0.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return kBad;
    }
    total += v;
    if (total > kLimit) return kBad;
  }
  if (neg) {
    if (total == kLimit)
      return {nanoseconds{std::numeric_limits<int64_t>::min()}, ParseStatus::kOk};
    return {nanoseconds{-static_cast<int64_t>(total)}, ParseStatus::kOk};
  }
  // A positive duration stops at 2^63 - 1, the largest signed count.
  if (total > kLimit - 1) return kBad;
  return {nanoseconds{static_cast<int64_t>(total)}, ParseStatus::kOk};
}

}  // namespace plx::config
