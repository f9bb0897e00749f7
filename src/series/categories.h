// The fixed table of query-metric categories and the pattern tree built from it. Every
// category names a pattern, the group it ranks in, and the parts of a matching name that
// hold the query ID and the dimension (parts counted from 1 at the "." separators; two
// parts are joined by ".").
//
// Threads: the table is constant; AgentTree() is built once on first use and is read-only
// afterwards, so any task may match against it. NewKeyAndPattern is a pure function.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "metric/observation.h"
#include "pattern/pattern_tree.h"

namespace plx::series {

// A run of consecutive name parts: the first (counted from 1) and how many.
struct PartRange {
  int first = 0;
  int count = 0;
};

struct Category {
  std::string_view name;
  std::string_view pattern;
  std::string_view group;
  PartRange id;
  PartRange dimension;
};

inline constexpr std::array<Category, 5> kCategories = {{
    {"queries", "host.queries.*.*ID.*Dimension", "queries", {4, 1}, {5, 1}},
    {"queries_affected_rows",
     "host.queries.*.*ID.*Dimension.*Dimension",
     "queries",
     {4, 1},
     {5, 2}},
    {"tags", "host.queries.tagged.*ID.*ID.*Dimension", "tags", {4, 2}, {6, 1}},
    {"tags_affected_rows",
     "host.queries.tagged.*ID.*ID.*Dimension.*Dimension",
     "tags",
     {4, 2},
     {6, 2}},
    {"processlist_callers",
     "mysql.processlist.callers.*ID.*Dimension",
     "processlist_callers",
     {4, 1},
     {5, 1}},
}};

// A tree whose values are category names.
using CategoryTree = pattern::PatternTree<std::string>;

// A new tree holding the patterns of kCategories, each with its category name.
CategoryTree createTree();

// The agent's tree: createTree() built once for the life of the process.
const CategoryTree& AgentTree();

// The table entry of a category name; null for a name outside the table.
const Category* FindCategory(std::string_view name);

// A key that fits a category, with the ID and dimension read from its name.
struct keyAndPattern {
  metric::ObservationKey key;
  std::string id;
  std::string dimension;

  const std::string& ID() const { return id; }
  const std::string& Dimension() const { return dimension; }
};

// The ID and dimension parts of a name of the category, as views into the name; empty
// where the name is too short for the parts the category names.
std::pair<std::string_view, std::string_view> IdAndDimension(std::string_view name,
                                                             const Category& category);

// The key (host, name) with ID and dimension taken from the parts that the category
// names. A category outside the table, or a name too short for its parts, leaves them
// empty; callers pass only names that matched the category's pattern.
keyAndPattern NewKeyAndPattern(uint64_t host, std::string_view name, std::string_view category);

}  // namespace plx::series
