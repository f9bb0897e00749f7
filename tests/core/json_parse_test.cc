/*
 * Gives ParseJson text within its limits, beyond them and malformed, and checks the value or the
 * error message in the result it returns.
 */
#include "core/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace plx::core {
namespace {

// Nested(2) is "[[]]": depth counts the brackets open at once.
std::string Nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseJsonTest, AcceptsDocumentsWithinTheLimits) {
  auto r = ParseJson(R"({"a":[1,2.5,"x",null,true],"b":{"c":{}}})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value()["a"][1].get<double>(), 2.5);
  EXPECT_TRUE(r.value()["b"]["c"].is_object());
  // The default limit is inclusive: 256 levels pass, and only deeper text is refused.
  EXPECT_TRUE(ParseJson(Nested(256)).ok());
  EXPECT_TRUE(ParseJson("null").value().is_null());
}

TEST(ParseJsonTest, RefusesDeepNestingWithoutRecursingIntoIt) {
  // Deep enough to overflow a stack if anything walked it recursively.
  auto r = ParseJson(Nested(200000));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: nesting deeper than 256 levels");
  // Three nested objects against a limit of two: braces count as levels just as brackets do.
  auto obj = ParseJson(R"({"a":{"b":{"c":1}}})", {.maxDepth = 2});
  EXPECT_EQ(obj.error().message(), "json: nesting deeper than 2 levels");
}

TEST(ParseJsonTest, RefusesOversizedDocumentsBeforeParsing) {
  // Blank text is no valid document either, so getting the size message shows that the length is
  // checked first.
  auto r = ParseJson(std::string(101, ' '), {.maxBytes = 100});
  EXPECT_EQ(r.error().message(), "json: document of 101 bytes exceeds the limit of 100 bytes");
}

TEST(ParseJsonTest, ReportsMalformedInput) {
  // The last case is a complete value followed by another, so text left over after a value is an
  // error too.
  for (const char* text : {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2"}) {
    auto r = ParseJson(text);
    EXPECT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().message().find("parse error"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace plx::core
