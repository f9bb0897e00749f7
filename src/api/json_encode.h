// The compact JSON text of a request body, written the way the payload writer writes its
// records: strings escaped by payload::AppendJsonString (bytes that are not valid UTF-8
// become U+FFFD, so a body is never refused for its text), doubles in the payload's
// shortest decimal form (0, 1000000000000000, 0.000001, 1e-7), integers in decimal,
// object members in the value's own order and no white space.
//
// A double that is not finite has no JSON form and is written as null, as before.
// Pure function, safe from any thread; recursion follows the value, which the client's
// callers build themselves (never from outside input).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace plx::api {

void AppendJson(const nlohmann::ordered_json& value, std::string& out);
std::string EncodeJson(const nlohmann::ordered_json& value);

}  // namespace plx::api
