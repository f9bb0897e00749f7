// DecodeInto: a JsonTarget that converts an API answer into a value of the caller's. Apart
// from types.h because it needs the whole JSON type, which most users of the client do
// not. Ownership: the target must outlive the call. Errors are the converter's text.
#pragma once

#include <nlohmann/json.hpp>

#include "api/types.h"
#include "core/error.h"

namespace plx::api {

// A JsonTarget that converts the answer into `target` (which must outlive the call); a
// null answer leaves `target` unchanged.
template <class T>
JsonTarget DecodeInto(T& target) {
  return [&target](const nlohmann::json& value) -> core::Error {
    // A null answer leaves the target at its empty value, whatever its type.
    if (value.is_null()) return core::Error();
    try {
      value.get_to(target);
    } catch (const nlohmann::json::exception& e) {
      return core::Error(e.what());
    }
    return core::Error();
  };
}

}  // namespace plx::api
