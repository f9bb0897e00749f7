/*
 * Table tests for the functions that turn option text into booleans, integers, floats and
 * durations. Each parser returns a value together with a status, and the tables check both,
 * because the value is defined on failure as well. Bad syntax gives zero or false, and a number
 * out of range gives the nearest limit or an infinity. Durations differ: overflow there counts as
 * bad syntax and gives zero.
 */
#include "config/parse_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace plx::config {
namespace {

using std::chrono::nanoseconds;
constexpr ParseStatus kOk = ParseStatus::kOk;
constexpr ParseStatus kSyntax = ParseStatus::kSyntax;
constexpr ParseStatus kRange = ParseStatus::kRange;
constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxU = std::numeric_limits<uint64_t>::max();

// These texts also end the error messages that the FlagSet tests expect, so changing one breaks
// both sets of tests.
TEST(ParseValuesTest, StatusTexts) {
  EXPECT_EQ(ParseStatusText(kSyntax), "parse error");
  EXPECT_EQ(ParseStatusText(kRange), "value out of range");
  EXPECT_EQ(ParseStatusText(kOk), "");
}

TEST(ParseValuesTest, Booleans) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    EXPECT_EQ(ParseBool(t).value, true) << t;
    EXPECT_EQ(ParseBool(t).status, kOk) << t;
  }
  for (const char* t : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(ParseBool(t).value, false) << t;
    EXPECT_EQ(ParseBool(t).status, kOk) << t;
  }
  // Matching is exact: mixed case such as tRUE and a leading space are refused. The value is false
  // here just as for "0", so only the status tells them apart.
  for (const char* t : {"", "yes", "tRUE", "2", " true", "on"}) {
    EXPECT_EQ(ParseBool(t).value, false) << t;
    EXPECT_EQ(ParseBool(t).status, kSyntax) << t;
  }
}

TEST(ParseValuesTest, SignedIntegers) {
  struct Case {
    const char* text;
    int64_t value;
    ParseStatus status;
  };
  // The prefix picks the base, and a bare leading 0 means octal: 017 is 1*8+7 = 15, while 08 is an
  // error because 8 is no octal digit. An underscore must stand between digits or right after a
  // prefix, so 0x_1f passes but _1, 1_ and 1__0 fail. The negative side reaches one further, so
  // 9223372036854775808 is in range only with a minus sign.
  const Case cases[] = {
      {"0", 0, kOk},
      {"42", 42, kOk},
      {"+7", 7, kOk},
      {"-7", -7, kOk},
      {"0x1F", 31, kOk},
      {"0X1f", 31, kOk},
      {"-0x10", -16, kOk},
      {"0o17", 15, kOk},
      {"0O17", 15, kOk},
      {"017", 15, kOk},
      {"-017", -15, kOk},
      {"0b101", 5, kOk},
      {"0B11", 3, kOk},
      {"1_000", 1000, kOk},
      {"0x_1f", 31, kOk},
      {"0_7", 7, kOk},
      {"9223372036854775807", kMaxI, kOk},
      {"-9223372036854775808", kMinI, kOk},
      {"9223372036854775808", kMaxI, kRange},
      {"-9223372036854775809", kMinI, kRange},
      {"99999999999999999999", kMaxI, kRange},
      {"-99999999999999999999", kMinI, kRange},
      {"0x8000000000000000", kMaxI, kRange},
      {"", 0, kSyntax},
      {"+", 0, kSyntax},
      {"-", 0, kSyntax},
      {"+-1", 0, kSyntax},
      {"--1", 0, kSyntax},
      {"abc", 0, kSyntax},
      {"08", 0, kSyntax},
      {"0x", 0, kSyntax},
      {"0b2", 0, kSyntax},
      {"0xg", 0, kSyntax},
      {"1.5", 0, kSyntax},
      {"1e3", 0, kSyntax},
      {" 1", 0, kSyntax},
      {"1 ", 0, kSyntax},
      {"_1", 0, kSyntax},
      {"1_", 0, kSyntax},
      {"1__0", 0, kSyntax},
      {"2000000", 2000000, kOk},
  };
  for (const Case& c : cases) {
    const Parsed<int64_t> r = ParseInt64(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.status, c.status) << c.text;
  }
}

TEST(ParseValuesTest, UnsignedIntegers) {
  struct Case {
    const char* text;
    uint64_t value;
    ParseStatus status;
  };
  // No sign is accepted, not even the plus that ParseInt64 allows, and -1 is a syntax error, not a
  // range error. The long hex row is 2^64, one past the maximum, so it is held at kMaxU.
  const Case cases[] = {
      {"0", 0, kOk},
      {"42", 42, kOk},
      {"0xff", 255, kOk},
      {"0o10", 8, kOk},
      {"010", 8, kOk},
      {"0b1", 1, kOk},
      {"18446744073709551615", kMaxU, kOk},
      {"18446744073709551616", kMaxU, kRange},
      {"0x1_0000_0000_0000_0000", kMaxU, kRange},
      {"+1", 0, kSyntax},
      {"-1", 0, kSyntax},
      {"", 0, kSyntax},
      {"12a", 0, kSyntax},
  };
  for (const Case& c : cases) {
    const Parsed<uint64_t> r = ParseUint64(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.status, c.status) << c.text;
  }
}

TEST(ParseValuesTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
    ParseStatus status;
  };
  // Hex floats need a p exponent: 0x1.8P1 is 1.5*2 = 3, but 0x1.8 alone is refused. Too small a
  // number quietly becomes 0 with kOk, whereas too large a one gives infinity with kRange; a
  // spelled-out inf is kOk.
  const Case cases[] = {
      {"1", 1, kOk},         {"1.5", 1.5, kOk},        {"-2.25", -2.25, kOk},
      {"+3", 3, kOk},        {".5", 0.5, kOk},         {"5.", 5, kOk},
      {"1e3", 1000, kOk},    {"1E-2", 0.01, kOk},      {"1_000.5", 1000.5, kOk},
      {"0x1p-2", 0.25, kOk}, {"0x1.8P1", 3, kOk},      {"inf", inf, kOk},
      {"+Inf", inf, kOk},    {"-Infinity", -inf, kOk}, {"INFINITY", inf, kOk},
      {"1e-400", 0, kOk},    {"1e400", inf, kRange},   {"-1e400", -inf, kRange},
      {"", 0, kSyntax},      {".", 0, kSyntax},        {"e5", 0, kSyntax},
      {"1e", 0, kSyntax},    {"1e+", 0, kSyntax},      {"0x1.8", 0, kSyntax},
      {"0x", 0, kSyntax},    {"abc", 0, kSyntax},      {" 1", 0, kSyntax},
      {"1..2", 0, kSyntax},  {"infin", 0, kSyntax},    {"+nan", 0, kSyntax},
      {"1__0", 0, kSyntax},  {"1_", 0, kSyntax},       {"1.5s", 0, kSyntax},
  };
  for (const Case& c : cases) {
    const Parsed<double> r = ParseFloat64(c.text);
    // This comparison is exact, so the parser must round to the same double as the literal in the
    // table, for example for 0.01.
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.status, c.status) << c.text;
  }
  // NaN is unequal to itself, so it can't be a table row and needs isnan.
  EXPECT_TRUE(std::isnan(ParseFloat64("NaN").value));
  EXPECT_EQ(ParseFloat64("nan").status, kOk);
}

TEST(ParseValuesTest, Durations) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* text;
    // Rows may use coarser units, since hours, seconds and milliseconds convert to nanoseconds
    // without loss.
    nanoseconds value;
    ParseStatus status;
  };
  // A duration is a sum of number and unit pairs under one leading sign: 1h2m3.5s is 3600+120+3.5
  // seconds, or 3723500 ms. Only zero may omit its unit. The two escaped spellings mean the same
  // as us. The int64_t nanosecond count ends at about 2562047.8 hours, so 2562047h fits and
  // 2562048h fails.
  const Case cases[] = {
      {"0", nanoseconds{0}, kOk},
      {"-0", nanoseconds{0}, kOk},
      {"5s", seconds{5}, kOk},
      {"+5s", seconds{5}, kOk},
      {"-1.5s", milliseconds{-1500}, kOk},
      {"1m30s", seconds{90}, kOk},
      {"1h2m3.5s", milliseconds{3723500}, kOk},
      {"1.5h", minutes{90}, kOk},
      {"300ms", milliseconds{300}, kOk},
      {"2us", nanoseconds{2000}, kOk},
      {"2\xc2\xb5s", nanoseconds{2000}, kOk},
      {"2\xce\xbcs", nanoseconds{2000}, kOk},
      {"7ns", nanoseconds{7}, kOk},
      {".5s", milliseconds{500}, kOk},
      {"1.s", seconds{1}, kOk},
      {"1s1ms", milliseconds{1001}, kOk},
      {"0.000000001s", nanoseconds{1}, kOk},
      {"9223372036854775807ns", nanoseconds{std::numeric_limits<int64_t>::max()}, kOk},
      {"-9223372036854775808ns", nanoseconds{std::numeric_limits<int64_t>::min()}, kOk},
      {"2562047h", hours{2562047}, kOk},
      {"9223372036854775808ns", nanoseconds{0}, kSyntax},
      {"2562048h", nanoseconds{0}, kSyntax},
      {"99999999999999999999s", nanoseconds{0}, kSyntax},
      {"", nanoseconds{0}, kSyntax},
      {"-", nanoseconds{0}, kSyntax},
      {"5", nanoseconds{0}, kSyntax},
      {"1s1", nanoseconds{0}, kSyntax},
      {"1x", nanoseconds{0}, kSyntax},
      {"1S", nanoseconds{0}, kSyntax},
      {".s", nanoseconds{0}, kSyntax},
      {"s", nanoseconds{0}, kSyntax},
      {"1 s", nanoseconds{0}, kSyntax},
      {"--1s", nanoseconds{0}, kSyntax},
  };
  for (const Case& c : cases) {
    const Parsed<nanoseconds> r = ParseDuration(c.text);
    // Comparing raw counts makes a failure print plain nanosecond numbers.
    EXPECT_EQ(r.value.count(), c.value.count()) << c.text;
    EXPECT_EQ(r.status, c.status) << c.text;
  }
}

}  // namespace
}  // namespace plx::config
