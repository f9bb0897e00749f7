/*
 * Cuts dotted text in two ways: nextPart peels off one part at a time as views for a matching
 * walk, while SplitPattern divides a whole pattern first, so that a bad one is refused before a
 * node is added.
 */
#include "pattern/pattern_tree.h"

namespace plx::pattern {

const core::Error& NoMatchingPattern() {
  static const core::Error kErr{std::string(kNoMatchingPatternText)};
  return kErr;
}

bool isWildcard(std::string_view part) {
  return !part.empty() && part.front() == '*';
}

std::pair<std::string_view, std::string_view> nextPart(std::string_view rest) {
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return {rest, std::string_view()};
  // For "a." both views are empty; returning "a" with an empty remainder would look like a
  // complete name.
  if (dot == 0 || dot == rest.size() - 1) return {};
  return {rest.substr(0, dot), rest.substr(dot + 1)};
}

core::Result<std::vector<std::string_view>> SplitPattern(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return core::Error(std::string(kEmptyPatternPartText));
    parts.push_back(part);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace plx::pattern
