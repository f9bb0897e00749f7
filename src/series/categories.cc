#include "series/categories.h"

namespace plx::series {

CategoryTree createTree() {
  CategoryTree tree = pattern::NewPatternTree<std::string>();
  for (const Category& c : kCategories) {
    const core::Error err = tree.AddPattern(c.pattern, std::string(c.name));
    if (err) throw core::ProgrammingError("category pattern refused: " + err.message());
  }
  return tree;
}

const CategoryTree& AgentTree() {
  static const CategoryTree kTree = createTree();
  return kTree;
}

const Category* FindCategory(std::string_view name) {
  for (const Category& c : kCategories) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

namespace {

// Consecutive parts joined by "." are exactly the text from the start of the first to
// the end of the last, so the range is cut out of the name without splitting it.
std::string_view PartsOf(std::string_view name, PartRange r) {
  if (r.first < 1 || r.count < 1) return {};
  size_t begin = 0;
  for (int i = 1; i < r.first; ++i) {
    const size_t dot = name.find('.', begin);
    if (dot == std::string_view::npos) return {};
    begin = dot + 1;
  }
  size_t end = begin;
  for (int i = 0; i < r.count; ++i) {
    if (i > 0) {
      if (end == name.size()) return {};
      ++end;  // past the "." between two parts of the range
    }
    const size_t dot = name.find('.', end);
    end = dot == std::string_view::npos ? name.size() : dot;
  }
  return name.substr(begin, end - begin);
}

}  // namespace

std::pair<std::string_view, std::string_view> IdAndDimension(std::string_view name,
                                                             const Category& category) {
  return {PartsOf(name, category.id), PartsOf(name, category.dimension)};
}

keyAndPattern NewKeyAndPattern(uint64_t host, std::string_view name, std::string_view category) {
  keyAndPattern kp;
  kp.key = metric::ObservationKey{host, std::string(name)};
  if (const Category* c = FindCategory(category)) {
    const auto [id, dimension] = IdAndDimension(name, *c);
    kp.id = std::string(id);
    kp.dimension = std::string(dimension);
  }
  return kp;
}

}  // namespace plx::series
