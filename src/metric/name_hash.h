// Hashing of names held as std::string_view.
//
// The system's abseil keeps absl::string_view a type of its own, so absl::Hash of a
// std::string_view falls back to std::hash, a byte-at-a-time-class hash that costs several
// times abseil's own string hash on 30-60-byte metric names. Every hash of a name on a hot
// path goes through HashableName instead, which hands abseil its own view of the bytes.
// Header only; pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"

namespace plx::metric {

// The view abseil's fast string hash takes; the same bytes, so equal names hash equal.
inline absl::string_view HashableName(std::string_view name) {
  return absl::string_view(name.data(), name.size());
}

// Hasher for maps and sets keyed by std::string_view (or anything convertible to it).
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const {
    return absl::Hash<absl::string_view>{}(HashableName(name));
  }
};

}  // namespace plx::metric
