#include "ingest/proto_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ingest/numbers.h"

namespace plx::ingest {
namespace {

using ::testing::ElementsAre;

struct GoodCase {
  std::string line;
  uint64_t host;
  std::string name;
  double value;
  char type;
};

class DecodeGood : public ::testing::TestWithParam<GoodCase> {};

TEST_P(DecodeGood, Decodes) {
  const GoodCase& c = GetParam();
  core::Result<core::Observation> r = DecodeProtoLine(c.line);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Host, c.host);
  EXPECT_EQ(r->Name, c.name);
  EXPECT_DOUBLE_EQ(r->Value, c.value);
  EXPECT_EQ(r->Type, c.type);
  EXPECT_EQ(r->Timestamp, core::Ts(0));
  EXPECT_EQ(r->Rate, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeGood,
    ::testing::Values(
        GoodCase{"cpu.load 1.5", 0, "cpu.load", 1.5, 'd'},
        GoodCase{"42 cpu.load 1.5 g", 42, "cpu.load", 1.5, 'g'},
        GoodCase{"req.time 250ms t", 0, "req.time", 250000, 't'},
        GoodCase{"req.time 2s t", 0, "req.time", 2000000, 't'},
        GoodCase{"req.time 7us t", 0, "req.time", 7, 't'},
        GoodCase{"req.time 1.5e3 t", 0, "req.time", 1500, 't'},  // plain number: microseconds
        GoodCase{"req.time 250ms t @0.5", 0, "req.time", 500000, 't'},
        GoodCase{"hits 3 c @0.1", 0, "hits", 30, 'c'}, GoodCase{"hits 3 c 0.1", 0, "hits", 30, 'c'},
        GoodCase{"  42   hits  3", 42, "hits", 3, 'd'},
        GoodCase{"\t\r 7 hits -2.5e-1 c", 7, "hits", -0.25, 'c'},
        GoodCase{"18446744073709551615 a +4", 18446744073709551615ull, "a", 4, 'd'},
        GoodCase{"0 a .5 d", 0, "a", 0.5, 'd'}, GoodCase{"a 7. g", 0, "a", 7, 'g'},
        GoodCase{"a-b_c?d.e 1e-400", 0, "a-b_c?d.e", 0, 'd'},  // underflow rounds to zero
        GoodCase{"host.metric 3 c", 0, "host.metric", 3, 'c'}));

struct BadCase {
  std::string line;
  std::string error;
};

class DecodeBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(DecodeBad, FailsWithMessage) {
  core::Result<core::Observation> r = DecodeProtoLine(GetParam().line);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeBad,
    ::testing::Values(
        BadCase{"req.time 250ms", "timer (t) expected"},
        BadCase{"req.time 250ms c", "field must be t (Timer), but is: c"},
        BadCase{"req.time 250ms t 2 x", "too many fields: x"},
        BadCase{"req.time xms t", "field isn't a legal timer value: x"},
        BadCase{"req.time ms t", "field isn't a legal timer value: "},
        BadCase{"req.time s t", "field isn't a legal timer value: "},
        BadCase{"req.time 1e308s t", "field isn't a legal timer value: 1e308"},  // overflows
        BadCase{"req.time infs t", "field isn't a legal timer value: inf"},
        BadCase{"hits 3 @0.1", "sampling rate is illegal for Type=100"},
        BadCase{"hits 3 g 0.5", "sampling rate is illegal for Type=103"},
        BadCase{"hits 3 x", "sampling rate is illegal for Type=100"},
        BadCase{"hits 3 d @2", "sampling rate is illegal for Type=100"},
        BadCase{"hits 3 c\r", "sampling rate is illegal for Type=100"},
        BadCase{"hits 3 c\t", "sampling rate is illegal for Type=100"},  // a tab ends no field
        BadCase{"hits 3 c @x", "field isn't a legal sampling rate: x"},
        BadCase{"hits 3 c @", "field isn't a legal sampling rate: "},
        BadCase{"hits 3 c @0", "field isn't a legal sampling rate: 0"},
        BadCase{"hits 3 c -0", "field isn't a legal sampling rate: -0"},
        BadCase{"hits 3 c @nan", "field isn't a legal sampling rate: nan"},
        BadCase{"hits 3 c @inf", "field isn't a legal sampling rate: inf"},
        BadCase{"hits 1e300 c 1e-300", "field isn't a legal sampling rate: 1e-300"},
        BadCase{"hits 3 c 0.5 extra", "too many fields: extra"},
        BadCase{"hits", "not enough fields"}, BadCase{"   ", "not enough fields"},
        BadCase{"", "not enough fields"}, BadCase{"42", "not enough fields"},
        BadCase{"42 hits", "not enough fields"},
        BadCase{"1.5 hits 3", "field isn't a legal metric name: 1.5"},
        BadCase{"hits\t3", "field isn't a legal metric name: hits\t3"},
        BadCase{"123456789012345678901 hits 3",
                "field isn't a legal metric name: 123456789012345678901"},
        BadCase{"a..b 1", "field isn't a legal metric name: a..b"},
        BadCase{"hits 3\r", "field isn't a legal metric value: 3\r"},
        BadCase{"hits x", "field isn't a legal metric value: x"},
        BadCase{"hits inf", "field isn't a legal metric value: inf"},
        BadCase{"hits -Inf g", "field isn't a legal metric value: -Inf"},
        BadCase{"hits NaN", "field isn't a legal metric value: NaN"},
        BadCase{"hits 1e400", "field isn't a legal metric value: 1e400"},
        BadCase{"hits 0x10", "field isn't a legal metric value: 0x10"},
        BadCase{"hits +-1", "field isn't a legal metric value: +-1"},
        BadCase{"hits 1e", "field isn't a legal metric value: 1e"}));

TEST(DecodeProtoLine, NameOf255BytesIsTheLimit) {
  const std::string name255 = "a" + std::string(254, 'b');
  EXPECT_TRUE(DecodeProtoLine(name255 + " 1").ok());
  core::Result<core::Observation> r = DecodeProtoLine(name255 + "b 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "field isn't a legal metric name: " + name255 + "b");
}

TEST(DecodeTextDatagram, SkipsEmptyLinesStampsAndLogsFailures) {
  std::vector<std::string> errors;
  core::ObservationBatch batch;
  DecodeTextDatagram("a 1\n\nbad\nb 2 c\n", core::Ts(1600000000), batch,
                     [&](const core::Error& e) { errors.push_back(e.message()); });
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Name, "a");
  EXPECT_EQ(batch[1].Name, "b");
  EXPECT_EQ(batch[0].Timestamp, core::Ts(1600000000));
  EXPECT_EQ(batch[1].Timestamp, core::Ts(1600000000));
  EXPECT_THAT(errors, ElementsAre("not enough fields"));
}

TEST(DecodeTextDatagram, AppendsToWhatTheBatchHolds) {
  auto ignore = [](const core::Error&) {};
  core::ObservationBatch batch;
  DecodeTextDatagram("a 1", core::Ts(1), batch, ignore);
  DecodeTextDatagram("b 2", core::Ts(2), batch, ignore);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Timestamp, core::Ts(1));
  EXPECT_EQ(batch[1].Timestamp, core::Ts(2));
}

TEST(ParseDecimal, WholeTextOnly) {
  EXPECT_EQ(ParseDecimalU64("0"), 0u);
  EXPECT_EQ(ParseDecimalU64("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(ParseDecimalU64("18446744073709551616"));
  EXPECT_FALSE(ParseDecimalU64("+1"));
  EXPECT_FALSE(ParseDecimalU64("1 "));
  EXPECT_FALSE(ParseDecimalU64(""));
  EXPECT_EQ(ParseDecimalDouble("-1.5e2"), -150);
  EXPECT_EQ(ParseDecimalDouble("+.5"), 0.5);
  EXPECT_FALSE(ParseDecimalDouble("+"));
  EXPECT_FALSE(ParseDecimalDouble("-"));
  EXPECT_FALSE(ParseDecimalDouble("."));
  EXPECT_FALSE(ParseDecimalDouble("1.5 "));
  EXPECT_FALSE(ParseDecimalDouble("infinity"));
  EXPECT_FALSE(ParseDecimalDouble("-nan"));
  EXPECT_FALSE(ParseDecimalDouble("1e309"));
  auto tiny = ParseDecimalDouble("-1e-400");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, 0);
  EXPECT_TRUE(std::signbit(*tiny));
  EXPECT_EQ(ParseDecimalDouble("4.9e-324"), 4.9e-324);
}

// Short plain decimals take a quicker path than the rest; both must give the correctly
// rounded value, bit for bit, and refuse the same texts.
TEST(ParseDecimal, ShortDecimalsRoundExactlyAsTheFullConversion) {
  const std::vector<std::string> cases = {
      "0",
      "-0",
      "7.",
      "-.5",
      "0.1",
      "0.3",
      "123456789012345",
      "1234567890123456",
      "0.000000000000001",
      "999999999999999.",
      "9007199254740993",
      "1.1.1",
      "1-",
      "--1",
      "12a",
      "0.1000000000000000055511151231257827",
      "42.125",
      "3.14159265358979",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    std::optional<double> got = ParseDecimalDouble(c);
    char* end = nullptr;
    const double want = std::strtod(c.c_str(), &end);
    if (*end != '\0') {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(want));
  }
  // Random texts of 1 to 17 digits, a point anywhere or nowhere, with or without a sign.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 200000; ++i) {
    std::string t = (rng() & 1) ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % 17);
    const int point = static_cast<int>(rng() % (digits + 2));  // digits+1: no point
    for (int d = 0; d < digits; ++d) {
      if (d == point) t += '.';
      t += static_cast<char>('0' + rng() % 10);
    }
    if (point == digits) t += '.';
    std::optional<double> got = ParseDecimalDouble(t);
    ASSERT_TRUE(got) << t;
    ASSERT_EQ(std::bit_cast<uint64_t>(*got),
              std::bit_cast<uint64_t>(std::strtod(t.c_str(), nullptr)))
        << t;
  }
}

}  // namespace
}  // namespace plx::ingest
