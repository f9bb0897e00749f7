// PatternTree<V>: a prefix tree that classifies dotted names by shape. A pattern is a
// dotted sequence of parts; a part starting with "*" is a wildcard standing for any one
// non-empty part of a name (the text after the "*" is only a label), every other part is
// a literal matched byte for byte. Each pattern carries a value of type V.
//
// Matching walks the name one part at a time without backtracking: at every position a
// literal child wins over the wildcard child, and once the walk has taken a literal child
// it never returns to the wildcard branch, even when the literal branch fails later. A
// name matches only when a pattern ends at the node where its parts run out.
//
// Ownership: the tree owns its nodes and a copy of every value. Threads: build the tree
// on one thread; afterwards it is read-only and Match may run on any number of threads
// at once without a lock. Match allocates nothing: parts are views into the name.
// Errors: AddPattern refuses a pattern with an empty part (kEmptyPatternPartError) and
// leaves the tree unchanged; a miss of Match reports the one NoMatchingPattern() value.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "core/error.h"

namespace plx::pattern {

inline constexpr std::string_view kNoMatchingPatternText = "no matching pattern";
inline constexpr std::string_view kEmptyPatternPartText = "pattern has an empty part";

// The error of every miss; created once, so callers may compare against it.
const core::Error& NoMatchingPattern();

// True when the part's first character is "*".
bool isWildcard(std::string_view part);

// Splits a non-empty rest of a name into its first part and the remainder after the
// first ".". Without a "." the part is the whole rest. A rest that starts or ends with
// "." gives an empty part and an empty remainder, which the caller treats as a miss.
std::pair<std::string_view, std::string_view> nextPart(std::string_view rest);

// The parts of a pattern text split at every "."; an error when any part is empty.
core::Result<std::vector<std::string_view>> SplitPattern(std::string_view text);

template <class V>
struct PatternNode {
  std::string name;          // the literal, or the wildcard's label; informational only
  std::optional<V> pattern;  // the value of the pattern ending here
  bool wildcard = false;
  absl::flat_hash_map<std::string, std::unique_ptr<PatternNode>> children;
  std::unique_ptr<PatternNode> wildcardChild;

  // Adds the parts below this node; the last part's node takes the value, replacing any
  // earlier value of the same shape. Precondition: at least one part, none empty.
  void AddPattern(std::span<const std::string_view> parts, V value) {
    if (parts.empty() || parts.front().empty()) {
      throw core::ProgrammingError(std::string(kEmptyPatternPartText));
    }
    const std::string_view part = parts.front();
    PatternNode* next = nullptr;
    if (isWildcard(part)) {
      if (!wildcardChild) {
        wildcardChild = std::make_unique<PatternNode>();
        wildcardChild->name = std::string(part.substr(1));
        wildcardChild->wildcard = true;
      }
      next = wildcardChild.get();
    } else {
      auto [it, inserted] = children.try_emplace(std::string(part));
      if (inserted) {
        it->second = std::make_unique<PatternNode>();
        it->second->name = std::string(part);
      }
      next = it->second.get();
    }
    if (parts.size() > 1) {
      next->AddPattern(parts.subspan(1), std::move(value));
    } else {
      next->pattern = std::move(value);
    }
  }
};

// The outcome of Match: the matched pattern's value, or the miss error.
template <class V>
class MatchResult {
 public:
  explicit MatchResult(const V* value) : value_(value) {}

  bool ok() const { return value_ != nullptr; }
  // Precondition: ok().
  const V& value() const {
    if (value_ == nullptr) throw core::ProgrammingError("value of a missed pattern match");
    return *value_;
  }
  // NoMatchingPattern() on a miss, an empty error otherwise.
  const core::Error& error() const {
    static const core::Error kNone;
    return value_ != nullptr ? kNone : NoMatchingPattern();
  }

 private:
  const V* value_;
};

template <class V>
class PatternTree {
 public:
  PatternNode<V> root;

  // Registers a pattern such as "host.queries.*.*ID.*Dimension" with its value.
  core::Error AddPattern(std::string_view text, V value) {
    auto parts = SplitPattern(text);
    if (!parts.ok()) return parts.error();
    root.AddPattern(parts.value(), std::move(value));
    return core::Error();
  }

  MatchResult<V> Match(std::string_view name) const {
    const PatternNode<V>* node = &root;
    std::string_view rest = name;
    while (node != nullptr) {
      if (rest.empty()) {
        return MatchResult<V>(node->pattern ? &*node->pattern : nullptr);
      }
      auto [part, remainder] = nextPart(rest);
      if (part.empty()) break;
      rest = remainder;
      // The map's transparent hash takes absl's own view type, not std::string_view.
      auto it = node->children.find(absl::string_view(part.data(), part.size()));
      node = it != node->children.end() ? it->second.get() : node->wildcardChild.get();
    }
    return MatchResult<V>(nullptr);
  }
};

template <class V>
PatternTree<V> NewPatternTree() {
  return PatternTree<V>();
}

}  // namespace plx::pattern
