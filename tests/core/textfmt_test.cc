/*
 * Pins down the exact text of the formatting helpers: quoted strings, durations, doubles in a
 * payload and a general form, and RFC 1123 dates. Tables compare each input with its wanted text,
 * and the boundary values in them show where a format changes. Payload doubles come in two forms,
 * one filling a caller's buffer and returning a length, the other appending to a string and
 * returning success. Random payload values are also parsed back to the same bits.
 */
#include "core/textfmt.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace plx::core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Quote, Table) {
  struct Case {
    // Strings rather than pointers, because one case contains a NUL byte and would be cut short
    // without its explicit length of 4.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // CJK letters
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD is a symbol, printable
      // Invalid UTF-8: lone continuation, truncated sequences, overlong, surrogate,
      // beyond U+10FFFF, bytes that never occur.
      {"a\x80z", R"("a\x80z")"},
      {"\xc3", R"("\xc3")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xfe\xff", R"("\xfe\xff")"},
      // Valid but not printable: C1 control, no-break space, soft hyphen, zero-width
      // space, line separator, byte-order mark, private use, unassigned plane 14 tag,
      // supplementary private use.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},  // U+10000, a letter
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Quote, AppendsToExistingText) {
  // The text already there must stay, with the quotes around the new part only.
  std::string out = "name=";
  AppendQuoted(out, "a\nb");
  EXPECT_EQ(out, "name=\"a\\nb\"");
}

// Below a second the largest fitting unit is used, with a fraction and no trailing zeros: 1500 ns
// is 1.5µs. From a second up, hours, minutes and seconds are written, and once a unit appears the
// smaller ones follow even when zero, so 60 s is 1m0s. The smallest int64 has no positive
// counterpart, so its magnitude, one more than the maximum, cannot be had by negating it as an
// int64.
TEST(FormatDuration, Table) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(100), "100ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(1001), "1.001\u00b5s"},
      {microseconds(999) + nanoseconds(999), "999.999\u00b5s"},
      {milliseconds(1), "1ms"},
      {microseconds(312500), "312.5ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1200), "1.2s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {seconds(59), "59s"},
      {seconds(60), "1m0s"},
      {minutes(2) + seconds(5), "2m5s"},
      {minutes(12) + seconds(1), "12m1s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + seconds(3), "1h2m3s"},
      {hours(72) + minutes(3) + milliseconds(500), "72h3m0.5s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(5), "-5ns"},
      {-(hours(1) + seconds(1)), "-1h0m1s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// Returns the text of a finite value; the check inside fails the calling test if the value is
// refused.
std::string Payload(double v) {
  std::string out;
  EXPECT_TRUE(AppendPayloadDouble(out, v)) << v;
  return out;
}

// Magnitudes from 1e-6 up to, but not including, 1e21 are written without an exponent, others with
// one that is not padded: 1e-7, not 1e-07. The digits are the fewest that read back to the same
// double, with zeros filling the rest of a large integer. 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so the literal is already ...992 before formatting.
TEST(FormatPayloadDouble, Table) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {30, "30"},
      {0.1, "0.1"},
      {3.14, "3.14"},
      {123.5, "123.5"},
      {1e6, "1000000"},
      {1234567.5, "1234567.5"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-2e22, "-2e+22"},
      {0.000001, "0.000001"},
      {0.0000015, "0.0000015"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-9.5e-7, "-9.5e-7"},
      {1e-10, "1e-10"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(Payload(c.v), c.want) << c.want;
}

TEST(FormatPayloadDouble, NonFiniteIsRefused) {
  // Starts with text so that the last check can show that a refused value appends nothing, not
  // even a part.
  std::string out = "x";
  for (double v :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(AppendPayloadDouble(out, v));
    char buf[kMaxDoubleChars];
    EXPECT_EQ(FormatPayloadDouble(v, buf), 0u);
  }
  EXPECT_EQ(out, "x");
}

TEST(FormatPayloadDouble, RandomValuesReadBackAndFit) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    uint64_t bits = rng();
    double v;
    // Random bits taken as a double reach the whole range of exponents, which a uniform
    // distribution over values would hardly do. Infinities and NaNs turn up too and are skipped,
    // as they have no payload text.
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    char buf[kMaxDoubleChars];
    const size_t n = FormatPayloadDouble(v, buf);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, kMaxDoubleChars);
    double back = 0;
    auto r = std::from_chars(buf, buf + n, back);
    // The parser must use up the whole text, so stray characters after the number would fail here.
    ASSERT_EQ(r.ptr, buf + n) << std::string(buf, n);
    // Bits are compared because == treats 0 and -0 as equal, and the sign must survive.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << std::string(buf, n);
    const double a = std::fabs(v);
    // The same range as in the table above. Zero is named apart because it lies below 1e-6 yet is
    // written without an exponent.
    const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
    ASSERT_EQ(std::string_view(buf, n).find('e') == std::string_view::npos, plain)
        << std::string(buf, n);
  }
}

// Here the exponent form starts at 1e6 and below 1e-4, and the exponent has at least two digits:
// 999999 stays plain, 1e6 gives 1e+06. The precision is not cut to six digits, as 1234567 shows.
// Infinities and NaN have texts of their own, where the payload form refuses them.
TEST(FormatGeneralDouble, Table) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {30, "30"},
      {3.14, "3.14"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5e10, "-2.5e+10"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1.5e-5, "1.5e-05"},
      {1e-7, "1e-07"},
      {1e-300, "1e-300"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGeneralDouble(c.v), c.want) << c.want;
}

TEST(FormatRfc1123, Table) {
  using namespace std::chrono;
  // The zone text is printed as given after the time. Fractions of a second round down, towards
  // the past: half a second before the epoch is 23:59:59 on 31 December 1969, where cutting
  // towards zero would give 1970. The 2106 case is 2^32 seconds after the epoch, one more than an
  // unsigned 32-bit count holds.
  struct Case {
    system_clock::time_point tp;
    const char* zone;
    const char* want;
  } cases[] = {
      {sys_days{2026y / December / 15} + 1h + 2min + 3s, "UTC", "Tue, 15 Dec 2026 01:02:03 UTC"},
      {sys_days{2007y / March / 27} + 19h + 36min + 42s, "+0000",
       "Tue, 27 Mar 2007 19:36:42 +0000"},
      {system_clock::time_point{}, "UTC", "Thu, 01 Jan 1970 00:00:00 UTC"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms, "GMT",
       "Thu, 29 Feb 2024 23:59:59 GMT"},
      {sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "UTC",
       "Wed, 31 Dec 1969 23:59:59 UTC"},
      {sys_days{2000y / January / 2}, "UTC", "Sun, 02 Jan 2000 00:00:00 UTC"},
      {sys_days{2106y / February / 7} + 6h + 28min + 16s, "UTC", "Sun, 07 Feb 2106 06:28:16 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRfc1123(c.tp, c.zone), c.want);
  EXPECT_EQ(FormatRfc1123Utc(sys_days{2026y / December / 15} + 1h + 2min + 3s),
            "Tue, 15 Dec 2026 01:02:03 UTC");
}

TEST(FormatRfc1123, EveryMonthAndWeekday) {
  using namespace std::chrono;
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned m = 1; m <= 12; ++m) {
    // The 10th has two digits in each month, and in "Fri, 10 Jan 2025" the month name starts at
    // offset 8.
    const std::string s = FormatRfc1123Utc(sys_days{2025y / month{m} / 10});
    EXPECT_EQ(s.substr(8, 3), months[m - 1]) << s;
  }
  // 5 Jan 2025 was a Sunday.
  const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int d = 0; d < 7; ++d) {
    // Seven days in a row from that Sunday, 5 to 11 January, meet each weekday once in the order
    // of the table.
    const std::string s = FormatRfc1123Utc(sys_days{2025y / January / 5} + std::chrono::days(d));
    EXPECT_EQ(s.substr(0, 3), days[d]) << s;
  }
}

}  // namespace
}  // namespace plx::core
