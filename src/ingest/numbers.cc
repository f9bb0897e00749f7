#include "ingest/numbers.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace plx::ingest {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Called only after from_chars reported a syntactically whole number out of range: tells
// an underflow (a tiny value, rounds towards zero) from an overflow (fails).
std::optional<double> ResolveOutOfRange(std::string_view text) {
  constexpr size_t kStackDigits = 512;
  char stack[kStackDigits + 1];
  std::string heap;
  const char* cstr;
  if (text.size() <= kStackDigits) {
    text.copy(stack, text.size());
    stack[text.size()] = '\0';
    cstr = stack;
  } else {
    heap.assign(text);
    cstr = heap.c_str();
  }
  errno = 0;
  double v = std::strtod(cstr, nullptr);
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// Most values on the wire are short plain decimals ("1", "42.5"). With at most 15 digits
// the digits form an integer N below 2^53 and the fraction has k <= 15 digits; N and 10^k
// are then exact doubles and one division, correctly rounded, gives the correctly rounded
// value, which is what the full conversion would return. Returns false, leaving `out`
// alone, for any other text (an exponent, more digits, no digits, stray bytes), which
// then takes the full path.
bool ParseShortDecimal(std::string_view body, double& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr size_t kMaxDigits = 15;
  size_t i = 0;
  const bool negative = !body.empty() && body[0] == '-';
  if (negative) i = 1;
  uint64_t n = 0;
  size_t digits = 0;
  size_t fraction = 0;
  bool point = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (IsDigit(c)) {
      if (++digits > kMaxDigits) return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
      if (point) ++fraction;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  const double v = static_cast<double>(n) / kPow10[fraction];
  out = negative ? -v : v;
  return true;
}

}  // namespace

std::optional<uint64_t> ParseDecimalU64(std::string_view text) {
  if (text.empty() || !IsDigit(text.front())) return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDecimalDouble(std::string_view text) {
  std::string_view body = text;
  // from_chars takes a minus sign but no plus sign; a plus is allowed once, before
  // the digits.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  size_t first = (!body.empty() && body.front() == '-') ? 1 : 0;
  if (first > 0 && body.data() != text.data()) return std::nullopt;  // "+-1"
  // The first character after the sign must begin digits or a fraction: this keeps
  // out the words for infinity and not-a-number.
  if (body.size() <= first || !(IsDigit(body[first]) || body[first] == '.')) return std::nullopt;
  double v = 0;
  if (ParseShortDecimal(body, v)) return v;
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return ResolveOutOfRange(body);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace plx::ingest
