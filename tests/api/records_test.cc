/*
 * Pins the JSON text of the API records byte for byte and checks that decoding gives back an equal
 * record. Json encodes through ordered_json, and RoundTrip feeds that text to the parser and the
 * record's decoder. Further tests cover the encoder on bare values, the refusal of numbers and
 * digests that do not fit, and the masking of secret configuration values. No server or client is
 * involved.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "api/agents.h"
#include "api/json_encode.h"

namespace plx::api {
namespace {

// The record as the client sends it.
template <class T>
std::string Json(const T& v) {
  // ordered_json keeps members in the order they were added. Plain json would sort them by name
  // and break the exact comparisons below.
  return EncodeJson(nlohmann::ordered_json(v));
}

// Decoding may use plain json, since the order of members does not matter when reading them by
// name.
template <class T>
T RoundTrip(const T& v) {
  return nlohmann::json::parse(Json(v)).template get<T>();
}

TEST(EventJsonTest, MembersInOrderWithEmptyOptionalsLeftOut) {
  Event e;
  e.Start = 1700000000;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = 42;
  e.Type = "Agent Startup";
  e.Level = "info";
  e.Message = "plx-aggregator starting version 1.0.0";
  // Left out here are category, action, alert, internal and resolved. Empty group, metric and meta
  // are still written, and so are zero numbers.
  EXPECT_EQ(Json(e), R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":42,)"
                     R"("type":"Agent Startup","group":"","metric":"","duration":0,"level":"info",)"
                     R"("score":0,"digest":"0","message":"plx-aggregator starting version 1.0.0",)"
                     R"("meta":""})");
  EXPECT_EQ(RoundTrip(e), e);
}

TEST(EventJsonTest, EveryMemberWrittenAndDigestAsDecimalString) {
  Event e;
  e.Start = 1;
  e.UUID = "u";
  // The largest 64-bit value cannot pass through a double unchanged, so the round trip fails if
  // any step converts it. It is written bare for the host but quoted for the digest.
  e.Host = std::numeric_limits<uint64_t>::max();
  e.Type = "t";
  e.Category = "c";
  e.Group = "g";
  e.Metric = "m";
  e.Duration = 1.5;
  e.Level = "warn";
  e.Score = 0.25;
  e.Digest = std::numeric_limits<uint64_t>::max();
  e.Message = "msg";
  e.Meta = "meta";
  e.Action = "a";
  e.Alert = 7;
  e.Internal = true;
  e.Resolved = true;
  EXPECT_EQ(Json(e),
            R"({"start":1,"uuid":"u","host":18446744073709551615,"type":"t","category":"c",)"
            R"("group":"g","metric":"m","duration":1.5,"level":"warn","score":0.25,)"
            R"("digest":"18446744073709551615","message":"msg","meta":"meta","action":"a",)"
            R"("alert":7,"internal":true,"resolved":true})");
  EXPECT_EQ(RoundTrip(e), e);
}

TEST(EventJsonTest, DoublesUseTheShortestPlainOrExponentForm) {
  // Plain digits are expected for 1e15 and 0.000001, an exponent for 1e21 and 1e-7. The exponent
  // has a sign when positive and no zero padding, unlike printf, which would give 1e-07.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {1e15, "1000000000000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e21, "1e+21"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
  };
  for (const auto& [v, text] : cases) {
    Event e;
    e.Duration = v;
    e.Score = v;
    std::string json = Json(e);
    EXPECT_NE(json.find(std::string("\"duration\":") + text + ","), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"score\":") + text + ","), std::string::npos) << json;
    EXPECT_EQ(RoundTrip(e), e) << text;
  }
}

TEST(RequestJsonTest, InvalidUtf8BecomesReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xe9", "\"caf\\ufffd\""},
      {"a\xff\xfe"
       "b",
       "\"a\\ufffd\\ufffdb\""},
      {"\xc3", "\"\\ufffd\""},             // truncated sequence
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // valid UTF-8 unchanged
      {"q\"\\\n", "\"q\\\"\\\\\\u000a\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(EncodeJson(nlohmann::ordered_json(in)), want);
    nlohmann::ordered_json obj = {{in, in}};
    // Object keys go through the same replacement and escaping as values.
    EXPECT_EQ(EncodeJson(obj), "{" + want + ":" + want + "}");
    // What is written is valid JSON again.
    EXPECT_TRUE(nlohmann::json::accept(EncodeJson(obj)));
  }
}

TEST(RequestJsonTest, EveryValueKindIsWritten) {
  // Infinity has no JSON form and is written as null. The unsigned maximum must keep all its
  // digits instead of turning negative or into a double.
  nlohmann::ordered_json v = {{"n", nullptr},
                              {"t", true},
                              {"f", false},
                              {"i", -3},
                              {"u", 18446744073709551615ull},
                              {"a", {1, "x", 2.5}},
                              {"o", nlohmann::ordered_json::object()},
                              {"e", nlohmann::ordered_json::array()},
                              {"inf", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(EncodeJson(v), R"({"n":null,"t":true,"f":false,"i":-3,"u":18446744073709551615,)"
                           R"("a":[1,"x",2.5],"o":{},"e":[],"inf":null})");
}

TEST(EventJsonTest, DigestThatIsNotADecimalStringIsRefused) {
  // The "-1" case matters because strtoull, for one, accepts a sign and wraps it to the largest
  // value. Each refusal must be a json exception, so one catch covers bad syntax and bad values.
  for (const char* bad : {R"({"digest":"12x"})", R"({"digest":""})", R"({"digest":"-1"})"}) {
    EXPECT_THROW(nlohmann::json::parse(bad).get<Event>(), nlohmann::json::exception) << bad;
  }
  EXPECT_EQ(nlohmann::json::parse(R"({"digest":"99"})").get<Event>().Digest, 99u);
}

// A number written with an exponent or fraction fills an integer member only when it fits.
TEST(EventJsonTest, IntegerMembersRefuseNumbersOutOfTheirRange) {
  // 4294967296.0 is 2^32, one more than a 32-bit member holds. The negative cases are whole
  // numbers, refused only for their sign.
  for (const char* bad : {R"({"alert":1.1e22})", R"({"alert":-1.0})", R"({"start":4294967296.0})",
                          R"({"digest":1e20})", R"({"host":-5e0})"}) {
    EXPECT_THROW(nlohmann::json::parse(bad).get<Event>(), nlohmann::json::exception) << bad;
  }
  // The largest value that fits is accepted even when written with a fraction of zero.
  EXPECT_EQ(nlohmann::json::parse(R"({"alert":4294967295.0})").get<Event>().Alert, 4294967295u);
  EXPECT_EQ(nlohmann::json::parse(R"({"alert":7})").get<Event>().Alert, 7u);
}

TEST(ConfigJsonTest, AbsentValueIsNullAndEmptyMembersAreLeftOut) {
  ConfigData d;
  d.Elems["b"] = ConfigElem{std::nullopt, "", false};
  d.Elems["a"] = ConfigElem{"x", "cmdline", true};
  d.Elems["c"] = ConfigElem{"", "", false};
  // An absent value is null and an empty one is "", and the round trip must keep them apart. An
  // empty source and a false flag are dropped. Elems sorts by name, so "a" comes first although
  // "b" was added before it.
  EXPECT_EQ(Json(d), R"({"Elems":{"a":{"value":"x","source":"cmdline","sensitive":true},)"
                     R"("b":{"value":null},"c":{"value":""}}})");
  EXPECT_EQ(RoundTrip(d), d);
}

TEST(AgentStatusJsonTest, MembersInOrder) {
  AgentStatus s{123, "1.2.3", 100, "abc", 200, {{"sender", "OK", "", 150}}};
  EXPECT_EQ(Json(s), R"({"pid":123,"version":"1.2.3","started":100,"sha":"abc","ts":200,)"
                     R"("tasks":[{"name":"sender","status":"OK","event":"","ts":150}]})");
  EXPECT_EQ(RoundTrip(s), s);
  AgentStatus empty;
  // An empty task list is still written as [], unlike the optional members of an event.
  EXPECT_EQ(Json(empty), R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":[]})");
}

TEST(MaskSecretsTest, NonEmptySecretValuesAreMasked) {
  struct Case {
    const char* name;
    ConfigElem in;
    ConfigElem want;
  };
  // Masking replaces the value with the word "secret" and keeps source and flag. Empty and absent
  // values pass through unchanged, and having "secret-" in the middle of a name, as in the last
  // case, is not enough to be masked.
  const Case cases[] = {
      {"secret-key", {"abc", "environ", true}, {"secret", "environ", true}},
      {"secret-key", {"", "cmdline", false}, {"", "cmdline", false}},
      {"secret-key", {std::nullopt, "", false}, {std::nullopt, "", false}},
      {"key", {"abc", "cfgfile", false}, {"abc", "cfgfile", false}},
      {"my-secret-key", {"abc", "", false}, {"abc", "", false}},
  };
  for (const Case& c : cases) {
    ConfigData got = MaskSecrets({{c.name, c.in}});
    // Names must survive masking, because at() throws when the key is missing.
    EXPECT_EQ(got.Elems.at(c.name), c.want) << c.name;
  }
}

}  // namespace
}  // namespace plx::api
