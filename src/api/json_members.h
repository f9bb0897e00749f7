// Reading the API's JSON records: helpers shared by the record and endpoint decoders.
// Pure functions, safe from any thread; a type mismatch throws the JSON library's error,
// which the decoders turn into an error value.
#pragma once

#include <nlohmann/json.hpp>

namespace plx::api::detail {

// Reads a member when present and not null; absent members keep their zero value.
template <class T>
void Optional(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace plx::api::detail
