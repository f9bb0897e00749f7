/*
 * Checks how a metric name is sorted: the tree matches it to a category, the category names its
 * group, and the key with its pattern reads an ID and a dimension out of the name. One table of
 * names drives both the full path and the comparison of the shared tree with a fresh one.
 */
#include "series/categories.h"

#include <gtest/gtest.h>

#include <vector>

namespace plx::series {
namespace {

struct Case {
  std::string_view name;
  std::string_view category;  // what the tree gives; "" for a miss
  std::string_view group;
  std::string_view id;
  std::string_view dimension;
};

// A name ending in ".rows" falls into another category but stays in the same group, and the suffix
// becomes part of its dimension. A tag ID spans two parts, so "host.queries.tagged.app.fn" has
// nothing left for a dimension and matches nothing.
const std::vector<Case> kCases = {
    {"host.queries.select.abc123.t_us", "queries", "queries", "abc123", "t_us"},
    {"host.queries.select.abc123.t_us.rows", "queries_affected_rows", "queries", "abc123",
     "t_us.rows"},
    {"host.queries.tagged.app.fn.t_us", "tags", "tags", "app.fn", "t_us"},
    {"host.queries.tagged.app.fn.t_us.rows", "tags_affected_rows", "tags", "app.fn", "t_us.rows"},
    {"mysql.processlist.callers.web1.count", "processlist_callers", "processlist_callers", "web1",
     "count"},
    {"host.queries.tagged.app.fn", "", "", "", ""},
    {"host.cpu.user", "", "", "", ""},
};

TEST(CategoriesTest, TreeGivesCategoryAndKeyAndPatternReadsIdAndDimension) {
  const CategoryTree tree = createTree();
  for (const auto& c : kCases) {
    const auto m = tree.Match(c.name);
    if (c.category.empty()) {
      EXPECT_FALSE(m.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.name;
    EXPECT_EQ(m.value(), c.category) << c.name;
    const Category* cat = FindCategory(m.value());
    ASSERT_NE(cat, nullptr) << c.name;
    EXPECT_EQ(cat->group, c.group) << c.name;

    const keyAndPattern kp = NewKeyAndPattern(42, c.name, m.value());
    EXPECT_EQ(kp.key, (metric::ObservationKey{42, std::string(c.name)}));
    EXPECT_EQ(kp.ID(), c.id) << c.name;
    EXPECT_EQ(kp.Dimension(), c.dimension) << c.name;
  }
}

TEST(CategoriesTest, AgentTreeMatchesLikeAFreshTree) {
  const CategoryTree fresh = createTree();
  for (const auto& c : kCases) {
    const auto a = AgentTree().Match(c.name);
    const auto b = fresh.Match(c.name);
    ASSERT_EQ(a.ok(), b.ok()) << c.name;
    if (a.ok()) {
      EXPECT_EQ(a.value(), b.value());
    }
  }
  // The agent's tree is one shared object, not a new one for each call.
  EXPECT_EQ(&AgentTree(), &AgentTree());
}

TEST(CategoriesTest, UnknownCategoryOrShortNameLeavesIdAndDimensionEmpty) {
  // Without a known category there is no pattern to read by, but the key still carries the full
  // name.
  const keyAndPattern unknown = NewKeyAndPattern(1, "host.queries.select.abc.t_us", "nope");
  EXPECT_EQ(unknown.key.Name, "host.queries.select.abc.t_us");
  EXPECT_EQ(unknown.ID(), "");
  EXPECT_EQ(unknown.Dimension(), "");

  // The ID needs two parts after "tagged" and only "a" is there, so not even a partial ID is
  // given.
  const keyAndPattern shortName = NewKeyAndPattern(1, "host.queries.tagged.a", "tags");
  EXPECT_EQ(shortName.ID(), "");
  EXPECT_EQ(shortName.Dimension(), "");

  // Here the ID is complete and just the dimension is missing.
  const keyAndPattern noDim = NewKeyAndPattern(1, "host.queries.tagged.a.b", "tags");
  EXPECT_EQ(noDim.ID(), "a.b");
  EXPECT_EQ(noDim.Dimension(), "");
}

TEST(CategoriesTest, EveryTablePatternIsInTheTreeWithItsName) {
  EXPECT_EQ(FindCategory("queries_affected_rows")->group, "queries");
  EXPECT_EQ(FindCategory("tags_affected_rows")->group, "tags");
  EXPECT_EQ(FindCategory("processlist"), nullptr);
  const CategoryTree tree = createTree();
  // Goes from the table to the tree, so an entry that is missing from the tree, or hidden by
  // another pattern, fails here.
  for (const Category& c : kCategories) {
    // Replace every wildcard part by a word to get a name of the pattern's shape.
    std::string name;
    const auto parts = pattern::SplitPattern(c.pattern);
    ASSERT_TRUE(parts.ok()) << c.pattern;
    for (const auto part : parts.value()) {
      if (!name.empty()) name += '.';
      // Fixed parts are kept, so the made-up name can fit its own pattern.
      name += pattern::isWildcard(part) ? std::string("w") : std::string(part);
    }
    const auto m = tree.Match(name);
    ASSERT_TRUE(m.ok()) << name;
    EXPECT_EQ(m.value(), c.name);
  }
}

}  // namespace
}  // namespace plx::series
