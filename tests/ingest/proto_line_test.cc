/*
 * Pins down how text lines become observations, including the exact error texts, and how decimal
 * numbers are converted. Tables of good and bad lines fix the results of DecodeProtoLine, and a
 * few tests cover how a datagram is split, stamped and appended to a batch. The rest compares
 * quick paths with slower references: the line and datagram decoders with DecodeProtoLineGeneral,
 * and the number parsing with strtod and from_chars. Edge tables and seeded random input drive
 * these comparisons, which look at the bits of each double.
 */
#include "ingest/proto_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ingest/numbers.h"

namespace plx::ingest {
namespace {

using ::testing::ElementsAre;

// A line is an optional host, a name, a value, an optional type and an optional sampling rate. The
// fields after `line` are what it must decode to; a line without a host gives 0 and one without a
// type gives 'd'.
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
  core::Result<metric::Observation> r = DecodeProtoLine(c.line);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Host, c.host);
  EXPECT_EQ(r->Name, c.name);
  // Scaling and dividing by a rate can round, so this check allows a few units in the last place.
  // The comparison tests further down demand equal bits.
  EXPECT_DOUBLE_EQ(r->Value, c.value);
  EXPECT_EQ(r->Type, c.type);
  // A line carries no time, so the stamp stays 0 until DecodeTextDatagram sets it. The sampling
  // rate is worked into the value and Rate stays 0.
  EXPECT_EQ(r->Timestamp, core::Ts(0));
  EXPECT_EQ(r->Rate, 0);
}

// Timers come out in microseconds and a rate divides the value: 250ms is 250000, and with @0.5 it
// becomes 500000. The @ is optional, so "3 c @0.1" and "3 c 0.1" both give 30. The host
// 18446744073709551615 is the largest that fits 64 bits.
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
  core::Result<metric::Observation> r = DecodeProtoLine(GetParam().line);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), GetParam().error);
}

// The number in "illegal for Type=" is the type byte, 100 for d and 103 for g. A field after the
// value that is no type is taken as a rate, which is why "hits 3 x" and "hits 3 c\r" complain
// about a rate for the default type d. A leading number too big for a host is tried as a name and
// fails there. In "hits 1e300 c 1e-300" both numbers are legal, but their quotient overflows, and
// the error names the rate.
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

// Both sides of the limit: 1 + 254 = 255 bytes pass, one more fails, and the error repeats the
// whole name.
TEST(DecodeProtoLine, NameOf255BytesIsTheLimit) {
  const std::string name255 = "a" + std::string(254, 'b');
  EXPECT_TRUE(DecodeProtoLine(name255 + " 1").ok());
  core::Result<metric::Observation> r = DecodeProtoLine(name255 + "b 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "field isn't a legal metric name: " + name255 + "b");
}

TEST(DecodeTextDatagram, SkipsEmptyLinesStampsAndLogsFailures) {
  std::vector<std::string> errors;
  metric::ObservationBatch batch;
  // Four lines, two results: the empty line is skipped without an error, and "bad" reports one
  // error and leaves no half-filled observation between its neighbours.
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
  metric::ObservationBatch batch;
  // The text has no final newline, and its last line must still be decoded. The second call must
  // stamp only what it adds, so the first observation keeps time 1.
  DecodeTextDatagram("a 1", core::Ts(1), batch, ignore);
  DecodeTextDatagram("b 2", core::Ts(2), batch, ignore);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].Timestamp, core::Ts(1));
  EXPECT_EQ(batch[1].Timestamp, core::Ts(2));
}

// Integers take digits only, without a sign, and 18446744073709551616 is refused because it is one
// past the 64-bit maximum. Doubles treat the two ends of the range differently: 1e309 overflows
// and is refused, while -1e-400 underflows and is accepted as zero.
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
  // Comparing with 0 also accepts a positive zero, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(*tiny));
  EXPECT_EQ(ParseDecimalDouble("4.9e-324"), 4.9e-324);
}

// Short plain decimals take a quicker path than the rest; both must give the correctly
// rounded value, bit for bit, and refuse the same texts.
TEST(ParseDecimal, ShortDecimalsRoundExactlyAsTheFullConversion) {
  // The cases sit on both sides of 15 digits, where the quick path ends. 9007199254740993 is 2^53
  // + 1, which a double cannot hold, so it has to be rounded correctly.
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
    // Text left over after strtod means the whole string is no number, so the parser must refuse
    // it too. This works only because the table has no hex or "inf" texts, which strtod takes and
    // ParseDecimalDouble does not.
    if (*end != '\0') {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(want));
  }
  // Random texts of 1 to 17 digits, a point anywhere or nowhere, with or without a sign.
  std::mt19937_64 rng(20261215);
  // At least one digit is always written, so each text is a valid number and a refusal is a
  // failure.
  for (int i = 0; i < 200000; ++i) {
    std::string t = (rng() & 1) ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % 17);
    // With the digits 123, point 0 gives ".123", 1 gives "1.23", 3 gives "123." through the line
    // after the loop, and 4 gives "123".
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

// Every field of two decode results, the value bit for bit, or both error texts.
void ExpectSameDecode(const core::Result<metric::Observation>& got,
                      const core::Result<metric::Observation>& want, std::string_view line) {
  SCOPED_TRACE(::testing::PrintToString(std::string(line)));
  // The text is built only when the two sides disagree, so the one asked for its error is the one
  // that failed. A fatal check ends just this helper, and the caller goes on.
  ASSERT_EQ(got.ok(), want.ok()) << (got.ok() ? want.error().message() : got.error().message());
  if (!want.ok()) {
    EXPECT_EQ(got.error().message(), want.error().message());
    return;
  }
  EXPECT_EQ(got->Host, want->Host);
  EXPECT_EQ(got->Name, want->Name);
  // Equal bits also tell 0 from -0, which a plain comparison of doubles would not.
  EXPECT_EQ(std::bit_cast<uint64_t>(got->Value), std::bit_cast<uint64_t>(want->Value));
  EXPECT_EQ(got->Type, want->Type);
  EXPECT_EQ(got->Timestamp, want->Timestamp);
  EXPECT_EQ(got->Rate, want->Rate);
}

// Decodes `datagram` on reused storage and checks it against the general decoder applied
// line by line: the same observations in the same order and the same error texts.
void ExpectDatagramMatchesGeneral(std::string_view datagram, BatchBuilder& builder) {
  SCOPED_TRACE(::testing::PrintToString(std::string(datagram)));
  std::vector<std::string> errors;
  builder.Start();
  DecodeTextDatagram(datagram, core::Ts(9), builder,
                     [&](const core::Error& e) { errors.push_back(e.message()); });
  metric::ObservationBatch got = builder.Finish();
  metric::ObservationBatch want;
  std::vector<std::string> wantErrors;
  size_t start = 0;
  // For "a 1\n" the first round takes "a 1" and sets start to 4, the size of the text. The second
  // round sees an empty rest, skips it and moves start to 5, which ends the loop.
  while (start <= datagram.size()) {
    size_t end = datagram.find('\n', start);
    if (end == std::string_view::npos) end = datagram.size();
    const std::string_view line = datagram.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    core::Result<metric::Observation> r = DecodeProtoLineGeneral(line);
    if (!r.ok()) {
      wantErrors.push_back(r.error().message());
      continue;
    }
    want.push_back(r.value());
    // The general decoder leaves the time at 0, so it is set here to the same 9 that was passed to
    // the datagram decoder.
    want.back().Timestamp = core::Ts(9);
  }
  EXPECT_EQ(errors, wantErrors);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << i;
    EXPECT_EQ(std::bit_cast<uint64_t>(got[i].Value), std::bit_cast<uint64_t>(want[i].Value)) << i;
  }
  // Hands the finished batch back as storage, so the next call decodes over old values and names
  // and would show any field left unset. It has to come last, because `got` is moved from.
  builder = BatchBuilder(std::move(got));
}

// Lines at the edges of the shape the decoder takes in one pass: each must decode, or
// fail, exactly as the general decoder decodes it, alone and inside a datagram.
TEST(DecodeProtoLine, CommonShapeAgreesWithTheGeneralDecoder) {
  // Many entries come in pairs around a limit: 15 and 16 digits in a value, a 20-digit host that
  // fits 64 bits and one that does not, names of 255 and 256 bytes. The entry with a zero byte
  // needs its explicit length, or the string would end at that byte.
  const std::vector<std::string> lines = {
      "a 1",
      "a 1 c",
      "a 1 d",
      "a 1 g",
      "a 1 t",
      "a -0 g",
      "a -1.25 c @0.5",
      "a 7. g",
      "a .5",
      "a -.5 c 0.25",
      "a 3 c -2",
      "7 a 1",
      "0 a 1 c",
      "007 a 1",
      "1234567890123456789 a 1",
      "12345678901234567890 a 1",
      "18446744073709551616 a 1",
      "a 250ms t",
      "a 2s t",
      "a 7us t",
      "a 1.5ms t @0.1",
      "a 250ms t 0",
      "a 250ms",
      "a 250ms c",
      "a 250mss t",
      "a 250m t",
      "a 250ks t",
      "a 2s",
      "a ms t",
      "a -s t",
      "a 123456789012345",
      "a 1234567890123456",
      "a 0.000000000000001",
      "a 0.0000000000000001",
      "a 9007199254740993",
      "a 1e3",
      "a +1",
      "a 1.2.3",
      "a 1 c @0",
      "a 1 c @",
      "a 1 c 0.5 x",
      "a 1 g 0.5",
      "a 1 @0.5",
      "a 1 x",
      "a 1 cc",
      "a 1 c\r",
      "a 1\r",
      "a 1 ",
      "a  1",
      " a 1",
      "a\t1",
      "a 1 c  @2",
      "a 1 c @@2",
      "a..b 1",
      "a. 1",
      "9a 1",
      ".5 a 1",
      "1.5 a 1",
      "a",
      "a ",
      "42",
      "42 ",
      "42 a",
      "",
      "a-b_c?d.E9 1",
      "caf\xc3\xa9 1",
      std::string("a\0b 1", 5),
      "a.very.long.metric.name.with.many.parts.beyond.sixty.four.bytes.x 1 c",
      std::string("a").append(254, 'b').append(" 1"),
      std::string("a").append(255, 'b').append(" 1"),
      std::string("a").append(300, 'b').append(" 1")};
  BatchBuilder builder;
  for (const std::string& line : lines) {
    // Each line is tried alone, as a whole datagram, twice in a row with newlines, and as an
    // unterminated last line after a good one. A scan that runs past the end of a line would show
    // up in the later forms.
    ExpectSameDecode(DecodeProtoLine(line), DecodeProtoLineGeneral(line), line);
    ExpectDatagramMatchesGeneral(line, builder);
    ExpectDatagramMatchesGeneral(line + "\n" + line + "\n", builder);
    ExpectDatagramMatchesGeneral("x.y 2 c\n" + line, builder);
  }
}

// Lines put together from pieces of the common shape and pieces that leave it, decoded
// alone and in datagrams of several lines: one pass and the general decoder agree.
TEST(DecodeProtoLine, GeneratedLinesAgreeWithTheGeneralDecoder) {
  // Repeated empty entries are weights: three of nine picks give no host, which keeps many lines
  // close to the common shape. "4 2 " puts a number where the name belongs.
  const std::vector<std::string> hosts = {
      "", "", "", "1 ", "42 ", "18446744073709551615 ", "99999999999999999999 ", "1.5 ", "4 2 "};
  const std::vector<std::string> names = {"a",
                                          "cpu.load",
                                          "bench.throughput.k17.abcdefghijklmnop",
                                          "a..b",
                                          "a.",
                                          "Z9-_?.x",
                                          "x\ty",
                                          "n" + std::string(60, 'q')};
  const std::vector<std::string> values = {"1",
                                           "0",
                                           "-3",
                                           "2.5",
                                           "-.5",
                                           "7.",
                                           "250ms",
                                           "3us",
                                           "2s",
                                           "1e3",
                                           "x",
                                           "1.2.3",
                                           "+4",
                                           "ms",
                                           "0.1",
                                           "123456789012345",
                                           "1234567890123456"};
  const std::vector<std::string> types = {"", "", " c", " d", " g", " t", " x", " cc", " \r"};
  const std::vector<std::string> rates = {"",   "",     " @0.5", " 0.1",   " @0",
                                          " @", " 2 x", " -1",   " 1e-300"};
  const std::vector<std::string> tails = {"", "", "", " ", "\r"};
  // The fixed seed makes a failure repeat when the same build is run again.
  std::mt19937_64 rng(7);
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[rng() % v.size()];
  };
  BatchBuilder builder;
  for (int i = 0; i < 20000; ++i) {
    std::string datagram;
    const int lineCount = 1 + static_cast<int>(rng() % 4);
    for (int l = 0; l < lineCount; ++l) {
      const std::string line =
          pick(hosts) + pick(names) + " " + pick(values) + pick(types) + pick(rates) + pick(tails);
      ExpectSameDecode(DecodeProtoLine(line), DecodeProtoLineGeneral(line), line);
      datagram += line;
      // Lines within the datagram are always separated, while the last one gets its newline about
      // half the time, so both endings are covered.
      if (l + 1 < lineCount || rng() % 2 == 0) datagram += '\n';
    }
    ExpectDatagramMatchesGeneral(datagram, builder);
    // Failures inside the helpers do not stop this loop, so it ends itself at the first bad
    // datagram instead of reporting thousands.
    if (HasFailure()) return;
  }
}

// The short-decimal scan against the full conversion: the same bits over exactly the
// bytes it took, on random texts with and without something after the number.
TEST(ParseDecimal, ShortDecimalScanAgreesWithTheFullConversion) {
  std::mt19937_64 rng(20261216);
  const std::string after[] = {"", " ", "\n", "ms", "e5", ".", "x"};
  int taken = 0;
  for (int i = 0; i < 500000; ++i) {
    std::string t = (rng() % 3 == 0) ? "-" : "";
    const int digits = static_cast<int>(rng() % 18);  // 0: no digit at all
    // Without digits the text can be empty, "-", "." or "-.", none of which is a number.
    const int point = static_cast<int>(rng() % (digits + 2));
    for (int d = 0; d < digits; ++d) {
      if (d == point) t += '.';
      // Mostly short runs of digits, sometimes nines and zeros that round at the edge.
      t += static_cast<char>(rng() % 4 == 0 ? "09"[rng() % 2] : '0' + rng() % 10);
    }
    if (point == digits) t += '.';
    const std::string& suffix = after[rng() % std::size(after)];
    // A point after a number without one belongs to the number.
    const bool hasPoint = t.find('.') != std::string::npos;
    // "12" followed by "." gives a number of 3 bytes, "12.", while "1.2" followed by "." stops
    // before the second point, also at 3. An exponent is not taken: in "12e5" the scan must stop
    // after "12", so a caller has to look at what follows.
    const size_t numberLength = t.size() + (suffix == "." && !hasPoint ? 1 : 0);
    t += suffix;
    // A marker value: when the scan gives up, it must leave the output untouched.
    double got = -12345;
    const char* stop = ScanShortDecimal(t.data(), t.data() + t.size(), got);
    if (stop == nullptr) {
      // Giving up is allowed only without digits or with more than 15. The reverse is not
      // demanded: a longer number may be taken if its bits are right.
      ASSERT_TRUE(digits == 0 || digits > 15) << t;
      ASSERT_EQ(got, -12345) << t;
      continue;
    }
    ++taken;
    ASSERT_EQ(stop, t.data() + numberLength) << t;
    double want = 0;
    // The reference sees only the bytes the scan took, and it must use all of them.
    auto [ptr, ec] = std::from_chars(t.data(), stop, want);
    ASSERT_EQ(ec, std::errc()) << t;
    ASSERT_EQ(ptr, stop) << t;
    ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << t;
  }
  // Guards against a scan that gives up too often, since those rounds skip the comparison. Digit
  // counts 1 to 15 are 15 of the 18 possible, so about 416000 of the 500000 texts should be taken.
  EXPECT_GT(taken, 300000);  // the table mostly exercises numbers the scan takes
}

}  // namespace
}  // namespace plx::ingest
