/*
 * Builds small pattern trees with AddPattern and checks what Match returns, looking into the nodes
 * where a lookup alone can't show the rule. Names and patterns are split at dots; at each position
 * a literal child is preferred to the wildcard child, and that choice is final. AgentShapes
 * supplies the tree for the tests on the agent's patterns, and several others build smaller int
 * trees. A miss comes back as an error result, whose identity is checked by address against
 * NoMatchingPattern().
 */
#include "pattern/pattern_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace plx::pattern {
namespace {

// The five query-metric shapes the agent registers, each with a value of its own.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kAgentPatterns = {{
    {"host.queries.*.*ID.*Dimension", "q"},
    {"host.queries.*.*ID.*Dimension.*Dimension", "q_rows"},
    {"host.queries.tagged.*ID.*ID.*Dimension", "t"},
    {"host.queries.tagged.*ID.*ID.*Dimension.*Dimension", "t_rows"},
    {"mysql.processlist.callers.*ID.*Dimension", "p"},
}};

// EXPECT rather than ASSERT is needed here, because a fatal assertion can't be used in a function
// that returns a value. A refused pattern is reported with its text and the tree is still
// returned.
PatternTree<std::string> AgentShapes() {
  auto tree = NewPatternTree<std::string>();
  for (const auto& [text, value] : kAgentPatterns) {
    EXPECT_TRUE(tree.AddPattern(text, std::string(value)).ok()) << text;
  }
  return tree;
}

// "" as the expectation means a miss.
struct MatchCase {
  std::string_view name;
  std::string_view want;
};

TEST(PatternTreeTest, MatchesAgentShapesWithLiteralPrecedence) {
  const std::vector<MatchCase> cases = {
      {"host.queries.select.abc123.t_us", "q"},
      {"host.queries.select.abc123.t_us.rows", "q_rows"},
      // "tagged" is taken as a literal; its branch has no pattern of five parts and the
      // walk does not fall back to the wildcard branch.
      {"host.queries.tagged.a.b", ""},
      {"host.queries.tagged.a.b.c", "t"},
      {"host.queries.tagged.a.b.c.d", "t_rows"},
      {"host.queries", ""},
      {"host.queries.select", ""},
      {"host.queries.select.abc123", ""},
      {"host.queries.select.a.b.c.d", ""},    // seven parts, not tagged
      {"host.queries.tagged.a.b.c.d.e", ""},  // eight parts
      {"host.queries.select.a.b.c.d.e", ""},
      {"mysql.processlist.callers.app1.count", "p"},
      {"mysql.processlist.callers.app1", ""},
      {"mysql.processlist.other.app1.count", ""},
      {"host.cpu.user", ""},
      {"host..queries.a.b.c", ""},
      {"host.queries..a.b", ""},
      {".host.queries.a.b.c", ""},
      {"host.queries.select.abc123.t_us.", ""},
      {"host.queries.select.abc123.", ""},
      {".", ""},
      {"", ""},
      {"Host.queries.x.y.z", ""},
      {"host.Queries.x.y.z", ""},
  };
  const auto tree = AgentShapes();
  for (const auto& c : cases) {
    const auto r = tree.Match(c.name);
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << c.name << " matched " << (r.ok() ? r.value() : "");
      // The addresses are compared, not the texts, so an equal error built afresh for each miss
      // would fail here.
      EXPECT_EQ(&r.error(), &NoMatchingPattern()) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(r.value(), c.want) << c.name;
      EXPECT_TRUE(r.error().ok()) << c.name;
    }
  }
}

// Values 1 to 3 are real patterns, which leaves 0 free to mean a miss. "a.x.d" finds no literal x
// under a, takes the wildcard and reaches 2; "a.b.e" would fit "*.b.e", but literal a was already
// chosen at the root, so it misses.
TEST(PatternTreeTest, LiteralBranchFailingLaterDoesNotBacktrack) {
  auto tree = NewPatternTree<int>();
  ASSERT_TRUE(tree.AddPattern("a.b.c", 1).ok());
  ASSERT_TRUE(tree.AddPattern("a.*.d", 2).ok());
  ASSERT_TRUE(tree.AddPattern("*.b.e", 3).ok());
  const std::vector<std::pair<std::string_view, int>> cases = {
      {"a.b.c", 1}, {"a.x.d", 2},
      {"a.b.d", 0},                // literal b taken; its branch has no d and no wildcard
      {"z.b.e", 3}, {"a.b.e", 0},  // literal a taken at the first position
      {"a.x.c", 0},
  };
  for (const auto& [name, want] : cases) {
    const auto r = tree.Match(name);
    if (want == 0) {
      EXPECT_FALSE(r.ok()) << name;
    } else {
      ASSERT_TRUE(r.ok()) << name;
      EXPECT_EQ(r.value(), want) << name;
    }
  }
}

// Two different misses, one on an unknown first part and one on the empty name, must refer to the
// same error object. Reading the value of a miss throws instead of giving a default.
TEST(PatternTreeTest, MissErrorIsTheOneSharedValue) {
  const auto tree = AgentShapes();
  const auto a = tree.Match("nothing.here");
  const auto b = tree.Match("");
  EXPECT_EQ(&a.error(), &b.error());
  EXPECT_EQ(a.error().message(), "no matching pattern");
  EXPECT_EQ(a.error(), NoMatchingPattern());
  EXPECT_THROW((void)a.value(), core::ProgrammingError);
}

// The label after the star plays no part in matching: *ID, *Other and * all lead to one node under
// a, named by whichever came first. That node has the children x and y, and because "a.*" ends on
// it, it also holds the value 3 itself. A node can therefore be an inner step and a match at once.
TEST(PatternTreeTest, WildcardsAtOnePositionShareOneNodeKeepingTheFirstLabel) {
  auto tree = NewPatternTree<int>();
  ASSERT_TRUE(tree.AddPattern("a.*ID.x", 1).ok());
  ASSERT_TRUE(tree.AddPattern("a.*Other.y", 2).ok());
  ASSERT_TRUE(tree.AddPattern("a.*", 3).ok());
  const auto& a = *tree.root.children.at("a");
  ASSERT_NE(a.wildcardChild, nullptr);
  EXPECT_EQ(a.wildcardChild->name, "ID");
  EXPECT_TRUE(a.wildcardChild->wildcard);
  EXPECT_EQ(a.wildcardChild->children.size(), 2u);
  EXPECT_EQ(a.wildcardChild->pattern, 3);
  EXPECT_FALSE(a.wildcard);
  EXPECT_EQ(a.name, "a");
  EXPECT_EQ(tree.Match("a.q.x").value(), 1);
  EXPECT_EQ(tree.Match("a.q.y").value(), 2);
  EXPECT_EQ(tree.Match("a.q").value(), 3);
}

// Patterns that differ only in their wildcard labels have the same shape. The second add succeeds
// and overwrites the value 1 with 2, yet the node keeps its first label, X.
TEST(PatternTreeTest, SameShapeTwiceReplacesTheValue) {
  auto tree = NewPatternTree<int>();
  ASSERT_TRUE(tree.AddPattern("a.*X.b", 1).ok());
  ASSERT_TRUE(tree.AddPattern("a.*Y.b", 2).ok());
  EXPECT_EQ(tree.Match("a.z.b").value(), 2);
  EXPECT_EQ(tree.root.children.at("a")->wildcardChild->name, "X");
}

// Adds the five agent patterns in all 120 orders and compares each tree with one built in table
// order. Hits and misses are both compared, so a precedence that depended on which branch was
// created first would show up.
TEST(PatternTreeTest, InsertionOrderDoesNotChangeMatching) {
  // The indexes must start in ascending order: next_permutation stops after the last ordering, so
  // another start would skip some.
  std::vector<size_t> order = {0, 1, 2, 3, 4};
  const std::vector<std::string_view> names = {
      "host.queries.select.abc.t_us",    "host.queries.select.abc.t_us.rows",
      "host.queries.tagged.a.b",         "host.queries.tagged.a.b.c",
      "host.queries.tagged.a.b.c.d",     "mysql.processlist.callers.x.y",
      "host.queries.tagged.a.b.c.d.e.f", "host.queries"};
  const auto reference = AgentShapes();
  do {
    auto tree = NewPatternTree<std::string>();
    for (size_t i : order) {
      ASSERT_TRUE(
          tree.AddPattern(kAgentPatterns[i].first, std::string(kAgentPatterns[i].second)).ok());
    }
    for (auto name : names) {
      const auto got = tree.Match(name);
      const auto want = reference.Match(name);
      ASSERT_EQ(got.ok(), want.ok()) << name;
      if (want.ok()) {
        EXPECT_EQ(got.value(), want.value()) << name;
      }
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// The check has to cover the whole pattern before a node is created. In "a.*..b" the first two
// parts are good, so inserting while splitting would leave a child a under the root. A new tree
// for each bad pattern keeps one case from hiding another.
TEST(PatternTreeTest, PatternWithEmptyPartIsRefusedAndChangesNothing) {
  for (std::string_view bad : {"", ".", "a..b", ".a", "a.", "a.*..b"}) {
    auto tree = NewPatternTree<int>();
    const auto err = tree.AddPattern(bad, 1);
    EXPECT_EQ(err.message(), "pattern has an empty part") << bad;
    EXPECT_TRUE(tree.root.children.empty()) << bad;
    EXPECT_EQ(tree.root.wildcardChild, nullptr) << bad;
    EXPECT_FALSE(tree.root.pattern.has_value()) << bad;
  }
}

// An empty part is how nextPart signals malformed text, and the remainder is then empty too: ".a"
// gives two empty strings, not a remainder of "a". A trailing dot is caught at once, so "a."
// yields an empty part, whereas "a..b" first gives "a" and ".b" and shows its empty part only on
// the next call.
TEST(PatternTreeTest, NextPartSplitsLazily) {
  struct Case {
    std::string_view rest, part, remainder;
  };
  const std::vector<Case> cases = {
      {"a", "a", ""}, {"a.b", "a", "b"}, {"ab.cd.ef", "ab", "cd.ef"}, {".a", "", ""},
      {"a.", "", ""}, {".", "", ""},     {"a..b", "a", ".b"},         {"*", "*", ""},
  };
  for (const auto& c : cases) {
    const auto [part, remainder] = nextPart(c.rest);
    EXPECT_EQ(part, c.part) << c.rest;
    EXPECT_EQ(remainder, c.remainder) << c.rest;
  }
}

// Only the first character decides, so a star later in a part is ordinary text, and an empty part
// is no wildcard.
TEST(PatternTreeTest, WildcardIsAPartStartingWithStar) {
  EXPECT_TRUE(isWildcard("*"));
  EXPECT_TRUE(isWildcard("*ID"));
  EXPECT_FALSE(isWildcard("a*"));
  EXPECT_FALSE(isWildcard(""));
  EXPECT_FALSE(isWildcard("ID"));
}

}  // namespace
}  // namespace plx::pattern
