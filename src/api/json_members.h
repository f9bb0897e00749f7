// Reading the API's JSON records: helpers shared by the record and endpoint decoders.
// Pure functions, safe from any thread; a type mismatch throws the JSON library's error,
// which the decoders turn into an error value.
#pragma once

#include <cmath>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace plx::api::detail {

// Reads `v` into `out`. A number with a fraction or exponent read into an integer must
// fit it: the JSON library converts it unchecked, and a value out of range is undefined.
template <class T>
void ReadValue(const nlohmann::json& v, T& out) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (v.is_number_float()) {
      const double d = v.get<double>();
      const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
      const double lowest = std::is_signed_v<T> ? -limit : 0.0;
      if (!(d >= lowest && d < limit)) {  // NaN fails too
        throw nlohmann::json::type_error::create(302, "number out of range", &v);
      }
    }
  }
  v.get_to(out);
}

// Reads a member when present and not null; absent members keep their zero value.
template <class T>
void Optional(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) ReadValue(*it, out);
}

}  // namespace plx::api::detail
