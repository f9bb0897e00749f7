/*
 * Walks a JSON value depth first and appends its text to a single output string, so nested values
 * need no strings of their own. Containers write their brackets and commas and call AppendJson
 * again for what they hold, while scalars end the recursion. EncodeJson starts the walk with an
 * empty string.
 */
#include "api/json_encode.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "core/textfmt.h"
#include "payload/json_writer.h"

namespace plx::api {

namespace {

template <class Int>
void AppendInt(Int v, std::string& out) {
  // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters, so
  // to_chars cannot run out of room. It writes no terminator, hence the append up to r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendJson(const nlohmann::ordered_json& value, std::string& out) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out.append("null");
      return;
    case Type::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Type::number_integer:
      AppendInt(value.get<int64_t>(), out);
      return;
    // Kept apart from the signed case: 18446744073709551615 read as int64_t would come out as -1.
    case Type::number_unsigned:
      AppendInt(value.get<uint64_t>(), out);
      return;
    case Type::number_float:
      if (!core::AppendPayloadDouble(out, value.get<double>())) out.append("null");
      return;
    case Type::string:
      payload::AppendJsonString(value.get_ref<const std::string&>(), out);
      return;
    case Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(',');
        first = false;
        AppendJson(element, out);
      }
      out.push_back(']');
      return;
    }
    case Type::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        payload::AppendJsonString(key, out);
        out.push_back(':');
        AppendJson(member, out);
      }
      out.push_back('}');
      return;
    }
    case Type::binary:
      // Never built by the client: byte strings travel as base64 text.
      out.append("null");
      return;
  }
}

std::string EncodeJson(const nlohmann::ordered_json& value) {
  std::string out;
  AppendJson(value, out);
  return out;
}

}  // namespace plx::api
