/*
 * Parses the first JSON value of an answer and hands it to the target, whose error becomes the
 * result.
 */
#include "api/answer.h"

#include "core/json_parse.h"

namespace plx::api {

namespace {

bool OnlyWhitespace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

core::Error DecodeAnswer(std::string_view body, int64_t content_length, const JsonTarget& target) {
  if (OnlyWhitespace(body)) {
    // With a length of 0 or below, a blank body succeeds and the target isn't called.
    if (content_length <= 0) return core::Error();
    return core::Error("unexpected end of JSON input");
  }
  core::JsonLimits limits;
  limits.firstValueOnly = true;
  core::Result<nlohmann::json> value = core::ParseJson(body, limits);
  if (!value.ok()) return value.error();
  return target(value.value());
}

}  // namespace plx::api
