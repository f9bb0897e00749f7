/*
 * Encodes payloads built in memory and compares the output with literal JSON, byte for byte. Json
 * and OnePoint reduce the number tests to one value in a fixed frame, while names are tested
 * directly on AppendJsonString. The last test covers refusal, where the caller's buffer must come
 * back as it was.
 */
#include "payload/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace plx::payload {
namespace {

// One host, one series and one point, so only the text of Y varies between cases.
Payload OnePoint(double y) {
  return {{1, {{"m", 60, {{0, y}}}}}};
}

std::string Json(const Payload& p) {
  auto r = EncodePayloadJson(p);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : "";
}

TEST(JsonWriterTest, WritesTheCompactShapeWithKeysInOrder) {
  struct Case {
    const char* what;
    Payload payload;
    std::string json;
  };
  const Case cases[] = {
      {"empty payload", {}, "[]"},
      {"host without series", {{7, {}}}, R"([{"host":7,"metrics":[]}])"},
      {"one point",
       {{1, {{"a.b", 1700000040, {{0, 1.5}}}}}},
       R"([{"host":1,"metrics":[{"name":"a.b","startts":1700000040,"points":[{"X":0,"Y":1.5}]}]}])"},
      {"empty point list",
       {{2, {{"idle", 120, {}}}}},
       R"([{"host":2,"metrics":[{"name":"idle","startts":120,"points":[]}]}])"},
      {"several of each",
       {{18446744073709551615u, {{"a", 0, {{1, 2}, {4294967295u, -3}}}, {"b", 4294967295u, {}}}},
        {0, {{"c", 60, {{59, 0.25}}}}}},
       R"([{"host":18446744073709551615,"metrics":[{"name":"a","startts":0,"points":)"
       R"([{"X":1,"Y":2},{"X":4294967295,"Y":-3}]},{"name":"b","startts":4294967295,"points":[]}]},)"
       R"({"host":0,"metrics":[{"name":"c","startts":60,"points":[{"X":59,"Y":0.25}]}]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.payload), c.json) << c.what;
}

// The plain form is used from 1e-6 up to, but not including, 1e21, and the exponent form outside
// that range: 0.000001 stays plain and 1e-7 doesn't, 1e20 is written out and 1e21 becomes 1e+21.
// Zero is plain and keeps its sign. Positive exponents carry a plus sign.
TEST(JsonWriterTest, PointValuesUseTheShortestRoundTripForm) {
  struct Case {
    double y;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        Json(OnePoint(c.y)),
        std::string(R"([{"host":1,"metrics":[{"name":"m","startts":60,"points":[{"X":0,"Y":)") +
            c.text + "}]}]}]")
        << c.text;
  }
}

// From 2^53 up to 1e21 a double has fewer significant digits than integer digits; the
// shortest form keeps the significant ones and pads with zeros.
TEST(JsonWriterTest, LargePlainValuesKeepOnlyTheSignificantDigits) {
  EXPECT_EQ(
      Json(OnePoint(123456789012345680000.0)),
      R"([{"host":1,"metrics":[{"name":"m","startts":60,"points":[{"X":0,"Y":123456789012345680000}]}]}])");
  // The nearest double is 9007199254740993024. Its shortest round-trip digits are
  // 9007199254740993, so three zeros follow instead of the exact 024.
  EXPECT_EQ(
      Json(OnePoint(9007199254740993e3)),
      R"([{"host":1,"metrics":[{"name":"m","startts":60,"points":[{"X":0,"Y":9007199254740993000}]}]}])");
}

TEST(JsonWriterTest, NamesAreEscaped) {
  struct Case {
    std::string name;
    const char* literal;
  };
  const Case cases[] = {
      {"plain.name-1_x?", R"("plain.name-1_x?")"},
      {"say \"hi\"\x01", R"("say \"hi\"\u0001")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnew\nline\x1f", R"("tab\u0009new\u000aline\u001f")"},
      {"<b>&amp;", R"("\u003cb\u003e\u0026amp;")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"bad\xFF\xC3(", R"("bad\ufffd\ufffd(")"},
      {"overlong\xC0\xAF surrogate\xED\xA0\x80",
       R"("overlong\ufffd\ufffd surrogate\ufffd\ufffd\ufffd")"},
      {"del\x7F", "\"del\x7F\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(c.name, out);
    EXPECT_EQ(out, c.literal);
  }
}

TEST(JsonWriterTest, NonFiniteValuesAreRefusedAndLeaveTheOutputAlone) {
  struct Case {
    double y;
    const char* error;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::infinity(), "non-finite point value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "non-finite point value: -Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "non-finite point value: NaN"},
  };
  for (const auto& c : cases) {
    // A whole good series and a good point come before the bad value, so an encoder that appends
    // as it goes has already produced text when it meets the error. The buffer must still hold
    // just its prefix.
    Payload p = {{1, {{"ok", 60, {{0, 1}, {1, 2}}}, {"bad", 60, {{0, 1}, {1, c.y}}}}}};
    std::string out = "prefix";
    const core::Error err = AppendPayloadJson(p, out);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(out, "prefix");
    EXPECT_FALSE(EncodePayloadJson(p).ok());
  }
}

}  // namespace
}  // namespace plx::payload
