/*
 * Feeds JSON text to ParsePayloadJson and compares the resulting records, or the exact error
 * message with its byte offset. The accepting tests go through Parse, which reports an unexpected
 * failure together with the text. They cover the compact form, looser but valid layouts, defaults,
 * escapes and number limits; the last test is a table of malformed texts. The offsets in it count
 * bytes from zero, so editing a text means recounting its offset.
 */
#include "payload/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace plx::payload {
namespace {

// On a failed parse the test is marked as failed and an empty payload returned, so callers that
// index into the result must check its size first.
Payload Parse(std::string_view text) {
  auto r = ParsePayloadJson(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << r.error().message();
  return r.ok() ? r.value() : Payload{};
}

TEST(JsonReaderTest, ReadsTheCompactForm) {
  const Payload want = {{1, {{"a.b", 1700000040, {{0, 1.5}, {59, -2}}}, {"c", 60, {}}}},
                        {18446744073709551615u, {}}};
  EXPECT_EQ(Parse(R"([{"host":1,"metrics":[{"name":"a.b","startts":1700000040,"points":[)"
                  R"({"X":0,"Y":1.5},{"X":59,"Y":-2}]},{"name":"c","startts":60,"points":[]}]},)"
                  R"({"host":18446744073709551615,"metrics":[]}])"),
            want);
}

// Both texts describe the same kind of record as the compact form. The second has unknown members
// at host, series and point level, with nested arrays and objects as values, which must be skipped
// whole for the following known keys to be read properly.
TEST(JsonReaderTest, AcceptsAnyKeyOrderWhiteSpaceAndUnknownMembers) {
  const Payload want = {{9, {{"x.y", 120, {{3, 0.5}}}}}};
  EXPECT_EQ(Parse(" \n[ {\r\n \"metrics\" : [ { \"points\" : [ { \"Y\" : 5e-1 , \"X\" : 3 } ] ,"
                  "\t\"startts\":120, \"name\":\"x.y\" } ], \"host\" : 9 } ] \n"),
            want);
  EXPECT_EQ(Parse(R"([{"host":9,"extra":{"a":[1,{"b":null}],"c":"\u00e9"},"metrics":[{"unit":)"
                  R"("ms","name":"x.y","startts":120,"points":[{"X":3,"Y":0.5,"flag":true}]}],)"
                  R"("z":[false,-1.5e3]}])"),
            want);
}

// A null acts like an absent key: numbers stay 0, names empty and lists empty. An empty point
// object still counts as a point, so "points":[{}] yields one point with X 0 and Y 0.
TEST(JsonReaderTest, NullsAndMissingKeysLeaveDefaults) {
  EXPECT_EQ(Parse("null"), Payload{});
  EXPECT_EQ(Parse(R"([{"host":3,"metrics":null}])"), (Payload{{3, {}}}));
  EXPECT_EQ(Parse(R"([{"metrics":[{"name":null,"points":null,"startts":null}]}])"),
            (Payload{{0, {{"", 0, {}}}}}));
  EXPECT_EQ(Parse(R"([{"metrics":[{"points":[{}]}]}])"), (Payload{{0, {{"", 0, {{0, 0}}}}}}));
}

// The second "metrics" list replaces the first rather than being appended, so only the series b
// remains.
TEST(JsonReaderTest, RepeatedKeysKeepTheLastValue) {
  EXPECT_EQ(Parse(R"([{"host":1,"metrics":[{"name":"a"}],"host":2,"metrics":[{"name":"b"}]}])"),
            (Payload{{2, {{"b", 0, {}}}}}));
}

TEST(JsonReaderTest, UnescapesNamesAndKeys) {
  const Payload got = Parse(
      R"([{"\u0068ost":1,"metrics":[{"n\u0061me":"q\"b\\s\/\b\f\n\r\t\u0001\u003c\u00e9\u20ac\ud83d\ude00"}]}])");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Host, 1u);
  ASSERT_EQ(got[0].Metrics.size(), 1u);
  EXPECT_EQ(got[0].Metrics[0].Name, "q\"b\\s/\b\f\n\r\t\x01<\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(JsonReaderTest, NumbersReadExactly) {
  struct Case {
    const char* text;
    double y;
  };
  const Case cases[] = {
      {"0", 0},
      {"1e-7", 1e-7},
      {"1E+21", 1e21},
      {"100000000000000000000", 1e20},
      {"18446744073709551616", 18446744073709551616.0},
      {"0.30000000000000004", 0.30000000000000004},
      {"5e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"-12.5", -12.5},
  };
  // Y is a double, so 18446744073709551616, one more than a 64-bit unsigned integer can hold, is
  // accepted here although it is out of range as a host. The comparison is exact, with no
  // tolerance, so a conversion off by one last bit fails.
  for (const auto& c : cases) {
    const Payload got = Parse(std::string(R"([{"metrics":[{"points":[{"Y":)") + c.text + "}]}]}]");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Metrics[0].Points[0].Y, c.y) << c.text;
  }
  const Payload neg = Parse(R"([{"metrics":[{"points":[{"Y":-0}]}]}])");
  // -0 compares equal to 0, so the sign bit is the only way to see that it was kept.
  EXPECT_TRUE(std::signbit(neg[0].Metrics[0].Points[0].Y));
}

TEST(JsonReaderTest, RejectsMalformedText) {
  struct Case {
    std::string text;
    std::string error;  // after "invalid payload JSON at offset "
  };
  const Case cases[] = {
      {"", "0: unexpected end of text"},
      {"   ", "3: unexpected end of text"},
      {"{}", "0: expected an array"},
      {"[", "1: unexpected end of text"},
      {"[]]", "2: unexpected text after the payload"},
      {"[] x", "3: unexpected text after the payload"},
      {"[{}", "3: unexpected end of text"},
      {"[{},]", "4: expected an object"},
      {"[1]", "1: expected an object"},
      {R"([{"host"}])", "8: expected ':'"},
      {R"([{"host":1 "metrics":[]}])", "11: expected ',' or '}'"},
      {R"([{host:1}])", "2: expected a string"},
      {R"([{"host":-1}])", "9: expected an unsigned integer"},
      {R"([{"host":1.0}])", "9: expected an unsigned integer"},
      {R"([{"host":1e3}])", "9: expected an unsigned integer"},
      {R"([{"host":"1"}])", "9: expected a number"},
      {R"([{"host":18446744073709551616}])", "9: number out of range"},
      {R"([{"host":01}])", "10: expected ',' or '}'"},
      {R"([{"metrics":[{"startts":4294967296}]}])", "24: number out of range"},
      {R"([{"metrics":[{"points":[{"X":4294967296}]}]}])", "29: number out of range"},
      {R"([{"metrics":[{"points":[{"Y":1e400}]}]}])", "29: number out of range"},
      {R"([{"metrics":[{"points":[{"Y":NaN}]}]}])", "29: expected a number"},
      {R"([{"metrics":[{"points":[{"Y":-}]}]}])", "29: expected a number"},
      {R"([{"metrics":[{"points":[{"Y":1.}]}]}])", "31: expected a digit"},
      {R"([{"metrics":[{"points":[{"Y":.5}]}]}])", "29: expected a number"},
      {R"([{"metrics":[{"points":[{"Y":1e}]}]}])", "31: expected a digit"},
      {R"([{"metrics":[{"points":{"X":1}}]}])", "23: expected an array"},
      {R"([{"metrics":[{"name":"a)", "23: unexpected end of text"},
      {"[{\"metrics\":[{\"name\":\"a\nb\"}]}]", "23: control character in string"},
      {"[{\"metrics\":[{\"name\":\"a\xFF\"}]}]", "23: invalid UTF-8 in string"},
      {"[{\"metrics\":[{\"name\":\"\xED\xA0\x80\"}]}]", "22: invalid UTF-8 in string"},
      {R"([{"metrics":[{"name":"\x41"}]}])", "23: invalid escape in string"},
      {R"([{"metrics":[{"name":"\u12"}]}])", "24: invalid \\u escape"},
      {R"([{"metrics":[{"name":"\ud800"}]}])", "28: unpaired surrogate in \\u escape"},
      {R"([{"metrics":[{"name":"\ud800\u0041"}]}])", "34: unpaired surrogate in \\u escape"},
      {R"([{"metrics":[{"name":"\udc00"}]}])", "28: unpaired surrogate in \\u escape"},
      {R"([{"x":tru}])", "6: invalid literal"},
      {R"([{"x":[1,2,]}])", "11: expected a number"},
      {"[{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}]", "71: nesting too deep"},
  };
  for (const auto& c : cases) {
    auto r = ParsePayloadJson(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), "invalid payload JSON at offset " + c.error) << c.text;
  }
}

}  // namespace
}  // namespace plx::payload
