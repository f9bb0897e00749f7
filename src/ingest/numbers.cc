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
  // Most values on the wire are short plain decimals ("1", "42.5").
  if (ScanShortDecimal(body.data(), body.data() + body.size(), v) == body.data() + body.size()) {
    return v;
  }
  auto [ptr, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return ResolveOutOfRange(body);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace plx::ingest
