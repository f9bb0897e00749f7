/*
 * Checks the choice of which metrics to keep when only the top N are wanted. Keys are sorted into
 * groups, each group is ranked separately per dimension by the sum of a key's points, and an ID
 * that reaches the top N of any dimension keeps all its keys in that group. Keys that fit no
 * category are kept as well. The tests go from the sorted insert through the grouping to the full
 * filter, which is also compared with a plain reference on random snapshots.
 */
#include "series/filter_top.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "series/matrix_fixture.h"

namespace plx::series {
namespace {

using testing::KeyPoints;
using testing::MatrixOf;
using testing::One;

// Values are cut to whole numbers and each entry ends in a space, so the expected texts do too.
std::string Describe(const std::vector<rankEntry>& r) {
  std::string out;
  for (const auto& e : r) out += std::string(e.id) + "=" + std::to_string(int(e.value)) + " ";
  return out;
}

// The list starts empty and stays sorted after each insert, greatest value first and, at equal
// values, greatest ID first.
TEST(InsertRankEntryTest, KeepsTheNGreatestByValueThenIdDescending) {
  struct Case {
    std::string_view title;
    size_t n;
    std::vector<rankEntry> inserts;
    std::string want;
  };
  // With n = 1, "abc" is inserted first and "abd" then goes ahead of it at the same value; that
  // pushes "abc" to position 1, beyond the limit, and it is dropped. The result doesn't depend on
  // which came first, as the next case shows.
  const std::vector<Case> cases = {
      {"descending values", 3, {{"a", 1}, {"b", 3}, {"c", 2}}, "b=3 c=2 a=1 "},
      {"full list drops its last", 2, {{"a", 1}, {"b", 3}, {"c", 2}}, "b=3 c=2 "},
      {"entry landing at n is dropped", 2, {{"a", 5}, {"b", 4}, {"c", 1}}, "a=5 b=4 "},
      {"equal values: greater id first", 3, {{"b", 5}, {"c", 5}, {"a", 5}}, "c=5 b=5 a=5 "},
      {"tie for the last place: greater id kept", 1, {{"abc", 5}, {"abd", 5}}, "abd=5 "},
      {"tie for the last place, greater id first", 1, {{"abd", 5}, {"abc", 5}}, "abd=5 "},
      {"byte-wise: lower case above upper case", 1, {{"a", 2}, {"Z", 2}}, "a=2 "},
      {"equal value and id goes after the present one",
       2,
       {{"a", 2}, {"a", 2}, {"a", 2}},
       "a=2 a=2 "},
      {"a greater value beats a greater id", 1, {{"z", 1}, {"a", 2}}, "a=2 "},
      {"n of one keeps the greatest", 1, {{"a", 1}, {"b", 7}, {"c", 3}}, "b=7 "},
  };
  for (const auto& c : cases) {
    std::vector<rankEntry> r;
    for (const auto& e : c.inserts) InsertRankEntry(r, e, c.n);
    EXPECT_EQ(Describe(r), c.want) << c.title;
    EXPECT_LE(r.size(), c.n) << c.title;
  }
}

TEST(InsertRankEntryTest, DuplicateGoesAfterThePresentEntry) {
  // Distinguish two entries of equal value and id by where their text lives.
  const std::string first = "x";
  // A second string with the same text but its own storage. An entry's ID points at the text it
  // was given, so the data pointers tell the two entries apart.
  const std::string second = "x";
  std::vector<rankEntry> r;
  InsertRankEntry(r, {first, 4}, 3);
  InsertRankEntry(r, {"y", 4}, 3);
  // Gives y, first, second: "y" beats "x" at the same value, and an equal entry goes behind the
  // one already there.
  InsertRankEntry(r, {second, 4}, 3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].id, "y");
  EXPECT_EQ(r[1].id.data(), first.data());
  EXPECT_EQ(r[2].id.data(), second.data());
}

TEST(CategorizeTest, SortsKeysIntoGroupsAndUnmatched) {
  // Two keys differ from their neighbours only by ".rows" and must share a group with them.
  // "host.queries.tagged.a.b" looks like a tag metric, but has no dimension part and ends up
  // unmatched.
  const auto m = MatrixOf({
      One(1, "host.queries.select.A.t_us", 1),
      One(1, "host.queries.select.A.t_us.rows", 1),
      One(2, "host.queries.tagged.app.fn.count", 1),
      One(2, "host.queries.tagged.app.fn.count.rows", 1),
      One(3, "mysql.processlist.callers.web.count", 1),
      One(3, "host.cpu.user", 1),
      One(3, "host.queries.tagged.a.b", 1),
  });
  const Categorized c = Categorize(m, createTree());
  ASSERT_EQ(c.groups.size(), 3u);
  EXPECT_EQ(c.groups.at("queries").size(), 2u);
  EXPECT_EQ(c.groups.at("tags").size(), 2u);
  ASSERT_EQ(c.groups.at("processlist_callers").size(), 1u);
  const keyAndPattern& p = c.groups.at("processlist_callers").front();
  EXPECT_EQ(p.key, (metric::ObservationKey{3, "mysql.processlist.callers.web.count"}));
  EXPECT_EQ(p.ID(), "web");
  EXPECT_EQ(p.Dimension(), "count");
  std::vector<std::string> unmatched;
  for (const auto& k : c.unmatched) unmatched.push_back(k.Name);
  // Sorted because the order in which the matrix gives its keys isn't part of what is tested.
  std::sort(unmatched.begin(), unmatched.end());
  EXPECT_EQ(unmatched, (std::vector<std::string>{"host.cpu.user", "host.queries.tagged.a.b"}));
}

// Puts the host in front of the name and sorts, so that results compare without regard to order.
// Duplicates stay in, which lets a test see a key listed twice.
std::vector<std::string> Names(std::vector<metric::ObservationKey> keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(std::to_string(k.Host) + "/" + k.Name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FilterTopTest, KeepsTopIdsPerGroupAndDimension) {
  struct Case {
    std::string_view title;
    int64_t n;
    std::vector<KeyPoints> keys;
    std::vector<std::string> kept;  // "host/name"
  };
  // In the first case t_us ranks A=100, B=50, C=10 and count ranks B=10, C=5, A=1. With N = 1, A
  // wins the first and B the second, so both keep all their metrics, even A's count of 1, while C
  // is on top nowhere and goes.
  const std::vector<Case> cases = {
      {"N=1: the busiest ID of each dimension, with all its metrics of the group",
       1,
       {One(1, "host.queries.select.A.t_us", 100), One(1, "host.queries.select.A.count", 1),
        One(1, "host.queries.select.A.t_us.rows", 3), One(1, "host.queries.select.B.t_us", 50),
        One(1, "host.queries.select.B.count", 10), One(1, "host.queries.select.C.t_us", 10),
        One(1, "host.queries.select.C.count", 5)},
       {"1/host.queries.select.A.count", "1/host.queries.select.A.t_us",
        "1/host.queries.select.A.t_us.rows", "1/host.queries.select.B.count",
        "1/host.queries.select.B.t_us"}},
      {"tie for the last place: the greater ID is kept",
       1,
       {One(1, "host.queries.select.abc.t_us", 5), One(1, "host.queries.select.abd.t_us", 5)},
       {"1/host.queries.select.abd.t_us"}},
      {"top in one dimension only keeps every dimension of both categories of the group",
       1,
       {One(1, "host.queries.select.A.t_us", 100), One(1, "host.queries.select.A.count", 1),
        One(1, "host.queries.select.A.count.rows", 1), One(1, "host.queries.select.B.t_us", 1),
        One(1, "host.queries.select.B.count", 100), One(1, "host.queries.select.B.count.rows", 100),
        One(1, "host.queries.select.C.t_us", 2), One(1, "host.queries.select.C.count", 2),
        One(1, "host.queries.select.C.count.rows", 2)},
       {"1/host.queries.select.A.count", "1/host.queries.select.A.count.rows",
        "1/host.queries.select.A.t_us", "1/host.queries.select.B.count",
        "1/host.queries.select.B.count.rows", "1/host.queries.select.B.t_us"}},
      {"a kept ID keeps its metrics on every host",
       1,
       {One(1, "host.queries.select.A.t_us", 100), One(2, "host.queries.select.A.t_us", 1),
        One(2, "host.queries.select.B.t_us", 50)},
       {"1/host.queries.select.A.t_us", "2/host.queries.select.A.t_us"}},
      {"metrics of no category are always kept",
       1,
       {One(1, "host.cpu.user", 0), One(1, "host.queries", 1), One(1, "host.queries.tagged.a.b", 1),
        One(1, "host.queries.select.A.t_us", 2), One(1, "host.queries.select.B.t_us", 1)},
       {"1/host.cpu.user", "1/host.queries", "1/host.queries.select.A.t_us",
        "1/host.queries.tagged.a.b"}},
      {"entries are per key: one ID on two hosts takes two places",
       2,
       {One(1, "host.queries.select.A.t_us", 100), One(2, "host.queries.select.A.t_us", 90),
        One(1, "host.queries.select.B.t_us", 50)},
       {"1/host.queries.select.A.t_us", "2/host.queries.select.A.t_us"}},
      {"entries are per key: names differing in the third part take two places",
       2,
       {One(1, "host.queries.select.A.t_us", 100), One(1, "host.queries.update.A.t_us", 90),
        One(1, "host.queries.select.B.t_us", 50)},
       {"1/host.queries.select.A.t_us", "1/host.queries.update.A.t_us"}},
      {"groups rank separately; tag IDs span two parts",
       1,
       {One(1, "host.queries.select.A.t_us", 1), One(1, "host.queries.tagged.x.y.t_us", 1),
        One(1, "host.queries.tagged.x.z.t_us", 2), One(1, "host.queries.tagged.x.z.t_us.rows", 0),
        One(1, "mysql.processlist.callers.app1.count", 1),
        One(1, "mysql.processlist.callers.app2.count", 3)},
       {"1/host.queries.select.A.t_us", "1/host.queries.tagged.x.z.t_us",
        "1/host.queries.tagged.x.z.t_us.rows", "1/mysql.processlist.callers.app2.count"}},
      {"an ID on top in one group is not kept in another group",
       1,
       {One(1, "host.queries.select.A.t_us", 100), One(1, "mysql.processlist.callers.A.count", 1),
        One(1, "mysql.processlist.callers.B.count", 2)},
       {"1/host.queries.select.A.t_us", "1/mysql.processlist.callers.B.count"}},
      {"N above the number of IDs keeps everything",
       10,
       {One(1, "host.queries.select.A.t_us", 1), One(1, "host.queries.select.B.t_us", 2)},
       {"1/host.queries.select.A.t_us", "1/host.queries.select.B.t_us"}},
  };
  const CategoryTree tree = createTree();
  for (const auto& c : cases) {
    const auto kept = FilterTop(MatrixOf(c.keys), tree, c.n);
    EXPECT_EQ(Names(kept), c.kept) << c.title;
  }
}

TEST(FilterTopTest, RanksBySumOfAllPoints) {
  // A has the greatest single point, B the greatest sum.
  const auto m = MatrixOf({
      KeyPoints{1, "host.queries.select.A.t_us", {{10, core::Ts(6000)}, {1, core::Ts(6001)}}},
      KeyPoints{1, "host.queries.select.B.t_us", {{6, core::Ts(6000)}, {6, core::Ts(6001)}}},
  });
  // A adds up to 10 + 1 = 11 and B to 6 + 6 = 12, so B takes the one place.
  EXPECT_EQ(Names(FilterTop(m, createTree(), 1)),
            (std::vector<std::string>{"1/host.queries.select.B.t_us"}));
}

TEST(FilterTopTest, EachKeptKeyAppearsOnce) {
  // A is on top of three dimensions; its keys must not be listed three times.
  const auto m =
      MatrixOf({One(1, "host.queries.select.A.t_us", 3), One(1, "host.queries.select.A.count", 3),
                One(1, "host.queries.select.A.count.rows", 3)});
  // Adding A's three keys once for each of its three rankings would give 9 entries.
  EXPECT_EQ(FilterTop(m, createTree(), 1).size(), 3u);
}

// The keep rule written the plain way, as a reference: per group and dimension, sort all
// (value, ID) candidates by value descending and ID descending, keep the IDs of the first
// N; a key is kept when it fits no category or its ID is kept in its group.
std::vector<std::string> ReferenceKept(const metric::ObservationMatrix& m, int64_t n) {
  // Uses the same grouping as the filter, so the comparison covers ranking and keeping; the
  // grouping has its own test above.
  const Categorized c = Categorize(m, createTree());
  std::vector<metric::ObservationKey> kept = c.unmatched;
  for (const auto& [group, list] : c.groups) {
    std::map<std::string, std::vector<std::pair<double, std::string>>> byDimension;
    for (const keyAndPattern& kp : list) {
      // There is one candidate per key, not per ID: the same ID on two hosts takes two places.
      // With N = 2 and A at 100 and 90 on two hosts, B at 50 is left out.
      byDimension[kp.Dimension()].emplace_back(m.GetObservationVector(kp.key).Sum(), kp.ID());
    }
    // One set for the whole group, so a place in any dimension is enough, and an ID that ranks
    // several times is held once.
    std::set<std::string> ids;
    for (auto& [dimension, candidates] : byDimension) {
      // Pairs compare by value and then by ID, so std::greater sorts both descending, the same
      // order that InsertRankEntry keeps.
      std::sort(candidates.begin(), candidates.end(), std::greater<>());
      // A dimension may have fewer than N candidates; then all of them are in.
      for (size_t i = 0; i < candidates.size() && i < static_cast<size_t>(n); ++i) {
        ids.insert(candidates[i].second);
      }
    }
    // Goes over the group's keys once, so each key is added at most once however many rankings its
    // ID is in.
    for (const keyAndPattern& kp : list) {
      if (ids.count(kp.ID())) kept.push_back(kp.key);
    }
  }
  return Names(kept);
}

TEST(FilterTopTest, AgreesWithThePlainRuleOnVariedSnapshots) {
  // Few IDs, dimensions, hosts and values, so that ties, shared IDs and IDs topping many
  // dimensions are common.
  const std::vector<std::string> prefixes = {"host.queries.select.", "host.queries.update.",
                                             "host.queries.tagged.app.", "host.queries.tagged.lib.",
                                             "mysql.processlist.callers."};
  // The seed is fixed, so a round that fails can be run again with the same input.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const int ids = 1 + static_cast<int>(rng() % 12);
    const int dims = 1 + static_cast<int>(rng() % 8);
    // May be 0, which also tries the filter on an empty matrix.
    const int keys = static_cast<int>(rng() % 120);
    const int64_t n = 1 + static_cast<int64_t>(rng() % 5);
    std::vector<KeyPoints> in;
    for (int k = 0; k < keys; ++k) {
      // Gives names such as "host.queries.tagged.app.id3.d2", where the prefix already holds the
      // first half of the tag ID "app.id3".
      std::string name = prefixes[rng() % prefixes.size()] + "id" + std::to_string(rng() % ids) +
                         ".d" + std::to_string(rng() % dims);
      if (rng() % 4 == 0) name += ".rows";
      // About one name in ten is replaced by one that fits no category, so keys that must always
      // be kept are mixed in.
      if (rng() % 10 == 0) name = "host.other.m" + std::to_string(k);
      // Three hosts and the values 0 to 5 make ties and IDs shared between hosts frequent.
      in.push_back(One(1 + rng() % 3, name, static_cast<double>(rng() % 6)));
    }
    const metric::ObservationMatrix m = MatrixOf(in);
    const std::vector<std::string> got = Names(FilterTop(m, createTree(), n));
    EXPECT_EQ(got, ReferenceKept(m, n)) << "round " << round;
    // Works because Names returns a sorted list, in which equal entries are neighbours.
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end())
        << "a key listed twice, round " << round;
  }
}

TEST(FilterTopTest, OneIdOverVeryManyDimensionsIsKeptInFull) {
  // 100 000 dimensions of one ID: every ranking names it. Listing its keys once per
  // ranking would take minutes here; they are listed once.
  constexpr int kDims = 100000;
  metric::ObservationMatrix m = metric::NewObservationMatrix();
  metric::Observation o;
  o.Host = 1;
  o.Type = metric::kTypeGauge;
  o.Timestamp = core::Ts(6000);
  o.Value = 2;
  for (int d = 0; d < kDims; ++d) {
    o.Name = "host.queries.select.wide.d" + std::to_string(d);
    m.AddObservation(o);
  }
  // "narrow" competes in d0 alone and loses there with 1 against 2, so one key has to be dropped.
  o.Value = 1;
  o.Name = "host.queries.select.narrow.d0";
  m.AddObservation(o);
  const std::vector<metric::ObservationKey> kept = FilterTop(m, createTree(), 1);
  // Exactly the keys of "wide": one more would mean that "narrow" was kept or that a key was
  // repeated.
  ASSERT_EQ(kept.size(), static_cast<size_t>(kDims));
  for (const metric::ObservationKey& k : kept) {
    // An assertion, so that a wrong result stops at the first bad key instead of reporting up to
    // 100000 of them.
    ASSERT_EQ(k.Name.rfind("host.queries.select.wide.", 0), 0u) << k.Name;
  }
}

// Zero doesn't mean "keep nothing": it throws like a negative number. The only key here fits no
// category, so the error can't depend on there being something to rank.
TEST(FilterTopTest, NBelowOneIsAProgrammingError) {
  const auto m = MatrixOf({One(1, "host.cpu.user", 1)});
  EXPECT_THROW(FilterTop(m, createTree(), 0), core::ProgrammingError);
  EXPECT_THROW(FilterTop(m, createTree(), -1), core::ProgrammingError);
}

}  // namespace
}  // namespace plx::series
