#include "metric/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/huge_pages.h"

namespace plx::metric {
namespace {

TEST(ValidMetricName, Table) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", true},
      {"Z", true},
      {"agents.plx_aggregator.beacon", true},
      {"cpu-user_pct?x9", true},
      {"a.b-c_d?e.F0", true},
      {"a..b", false},
      {"a.", false},
      {"a.b.", false},
      {"9abc", false},
      {".abc", false},
      {"_abc", false},
      {"a b", false},
      {"a/b", false},
      {"a:b", false},
      {"a\tb", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},  // non-ASCII
      {"\xc3\xa9t\xc3\xa9", false},
      {"", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {std::string("a").append(253, '.').append("b"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidMetricName(c.name), c.valid) << c.name.size() << ":" << c.name;
}

TEST(ValidMetricName, EveryByteAfterTheFirst) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool want = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      c == '_' || c == '-' || c == '?' || c == '.';
    EXPECT_EQ(ValidMetricName(std::string("x") + c + "y"), want) << b;
  }
}

// Names long enough to be checked many bytes at a time: every byte value at every
// position, and two dots at every position, including across any step boundary.
TEST(ValidMetricName, EveryByteAtEveryPositionOfLongNames) {
  auto isBody = [](int b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' ||
           b == '-' || b == '?' || b == '.';
  };
  for (size_t len : {16, 17, 31, 32, 33, 48, 60, 255}) {
    for (size_t pos = 1; pos < len; ++pos) {
      std::string name(len, 'x');
      for (int b = 0; b < 256; ++b) {
        name[pos] = static_cast<char>(b);
        const bool want = isBody(b) && !(b == '.' && pos == len - 1);
        ASSERT_EQ(ValidMetricName(name), want) << len << " " << pos << " " << b;
      }
      if (pos + 1 < len) {
        name[pos] = '.';
        name[pos + 1] = '.';
        ASSERT_FALSE(ValidMetricName(name)) << len << " " << pos;
        name[pos + 1] = 'x';
        ASSERT_EQ(ValidMetricName(name), true) << len << " " << pos;
      }
    }
  }
}

// The name a text starts with, as a decoder finds it in a line: where it ends, and 0 when
// the bytes up to that end are not a legal name.
TEST(LeadingMetricNameLength, Table) {
  // "a", then `bs` times 'b', then `tail`.
  auto ab = [](size_t bs, const char* tail) {
    std::string s(1 + bs, 'b');
    s[0] = 'a';
    return s.append(tail);
  };
  struct Case {
    std::string text;
    size_t want;
  } cases[] = {
      {"a", 1},
      {"cpu.load 1.5 g", 8},
      {"cpu.load\n", 8},
      {"cpu.load\t1", 8},
      {"a:b", 1},
      {"a..b 1", 0},
      {"a. 1", 0},
      {"9a 1", 0},
      {" a 1", 0},
      {"", 0},
      {"bench.throughput.k17.abcdefghijk 1 c\nnext.name 2", 32},
      {"bench.throughput.k17.abcdefghijklmnopqrstuvwxyzabcdefgh 1 c", 55},
      {ab(14, "."), 0},     // a dot at the end, the last byte of a step
      {ab(14, ".. 1"), 0},  // two dots across a step boundary
      {ab(14, ".c 1"), 17},
      {ab(254, " 1"), 255},
      {ab(255, " 1"), 0},
      {std::string(255, 'a'), 255},
      {std::string(256, 'a'), 0},
      {std::string(1000, 'a'), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LeadingMetricNameLength(c.text), c.want) << c.text.size() << ":" << c.text;
  }
}

// At every length and with every stop byte the result is what ValidMetricName says of
// the run of bytes before the stop.
TEST(LeadingMetricNameLength, AgreesWithValidMetricName) {
  const std::string alphabet = "ab.Z9_-?";
  std::mt19937 rng(11);
  for (int i = 0; i < 200000; ++i) {
    const size_t length = 1 + rng() % 70;
    std::string text(1, 'a' + static_cast<char>(rng() % 26));
    while (text.size() < length) text += alphabet[rng() % alphabet.size()];
    const std::string name = text;
    const char stop = " \n\t:/\x80"[rng() % 6];
    if (rng() % 4 != 0) text += std::string(1, stop) + "1 c";
    const size_t want = ValidMetricName(name) ? name.size() : 0;
    ASSERT_EQ(LeadingMetricNameLength(text), want) << text;
  }
}

std::vector<DataPoint> P(std::initializer_list<std::pair<double, uint32_t>> pts) {
  std::vector<DataPoint> out;
  for (auto [v, t] : pts) out.push_back(DataPoint{v, core::Ts(t)});
  return out;
}

ObservationVector With(std::initializer_list<std::pair<double, uint32_t>> pts) {
  ObservationVector v(7, "m", kTypeGauge);
  for (auto [val, t] : pts) v.AddDataPoint(val, core::Ts(t));
  return v;
}

TEST(ObservationVector, AddDataPointKeepsOrder) {
  struct Case {
    const char* what;
    double value;
    uint32_t ts;
    std::vector<DataPoint> want;
  } cases[] = {
      {"replaces same second", 9, 20, P({{1, 10}, {9, 20}, {3, 30}})},
      {"inserts between", 9, 15, P({{1, 10}, {9, 15}, {2, 20}, {3, 30}})},
      {"appends newer", 9, 40, P({{1, 10}, {2, 20}, {3, 30}, {9, 40}})},
      {"inserts before oldest", 9, 5, P({{9, 5}, {1, 10}, {2, 20}, {3, 30}})},
      {"replaces newest", 9, 30, P({{1, 10}, {2, 20}, {9, 30}})},
      {"replaces oldest", 9, 10, P({{9, 10}, {2, 20}, {3, 30}})},
  };
  for (const auto& c : cases) {
    ObservationVector v = With({{1, 10}, {2, 20}, {3, 30}});
    v.AddDataPoint(c.value, core::Ts(c.ts));
    EXPECT_EQ(v.GetPoints(), c.want) << c.what;
  }
}

TEST(ObservationVector, AddDataPointOnEmptyAppends) {
  ObservationVector v;
  v.AddDataPoint(2.5, core::Ts(0));
  EXPECT_EQ(v.GetPoints(), P({{2.5, 0}}));
}

TEST(ObservationVector, SumDataPoint) {
  ObservationVector v = With({{1, 10}, {2, 20}, {3, 30}});
  v.SumDataPoint(4, core::Ts(30));
  v.SumDataPoint(5, core::Ts(30));
  v.SumDataPoint(6, core::Ts(10));  // old second, found by the backward scan
  v.SumDataPoint(7, core::Ts(25));  // missing second in the middle: inserted
  v.SumDataPoint(8, core::Ts(40));  // newer second: appended
  EXPECT_EQ(v.GetPoints(), P({{7, 10}, {2, 20}, {7, 25}, {12, 30}, {8, 40}}));
  ObservationVector e;
  e.SumDataPoint(1.5, core::Ts(3));
  e.SumDataPoint(1.5, core::Ts(3));
  EXPECT_EQ(e.GetPoints(), P({{3, 3}}));
}

TEST(ObservationVector, ContainsTimestamp) {
  ObservationVector v = With({{1, 10}, {2, 20}, {3, 30}});
  for (uint32_t t : {10u, 20u, 30u}) EXPECT_TRUE(v.ContainsTimestamp(core::Ts(t))) << t;
  for (uint32_t t : {0u, 5u, 15u, 25u, 31u}) EXPECT_FALSE(v.ContainsTimestamp(core::Ts(t))) << t;
  EXPECT_FALSE(ObservationVector().ContainsTimestamp(core::Ts(0)));
}

TEST(ObservationVector, SumFlushAndFlushN) {
  EXPECT_EQ(ObservationVector().Sum(), 0);
  ObservationVector v = With({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5.5, 5}});
  EXPECT_DOUBLE_EQ(v.Sum(), 15.5);

  ObservationVector a = v;
  a.FlushN(2);
  EXPECT_EQ(a.GetPoints(), P({{3, 3}, {4, 4}, {5.5, 5}}));
  ObservationVector b = v;
  b.FlushN(7);
  EXPECT_TRUE(b.GetPoints().empty());
  ObservationVector c = v;
  c.FlushN(0);
  EXPECT_EQ(c, v);
  ObservationVector d = v;
  d.FlushN(5);
  EXPECT_TRUE(d.GetPoints().empty());

  v.Flush();
  EXPECT_TRUE(v.GetPoints().empty());
  EXPECT_EQ(v.Host, 7u);
  EXPECT_EQ(v.Name, "m");
  EXPECT_EQ(v.Type, kTypeGauge);
}

// Points added in any order, replaced, summed and flushed give exactly the list that one
// ordered map of seconds gives.
TEST(ObservationVector, AnyArrivalOrderGivesTheOrderedResult) {
  std::mt19937 rng(7);
  ObservationVector v(1, "m", kTypeCounter);
  std::map<uint32_t, double> want;
  auto check = [&](const std::string& when) {
    Points expected;
    double sum = 0;
    for (auto [t, val] : want) {
      expected.push_back(DataPoint{val, core::Ts(t)});
      sum += val;
    }
    ASSERT_EQ(v.Size(), expected.size()) << when;
    EXPECT_EQ(v.Sum(), sum) << when;
    EXPECT_EQ(v.GetPoints(), expected) << when;
  };
  // Newest first, then in order, then shuffled, each over seconds partly seen already.
  std::vector<uint32_t> newestFirst, inOrder, shuffled;
  for (uint32_t t = 3000; t > 1000; t -= 2) newestFirst.push_back(t);
  for (uint32_t t = 2990; t < 4000; ++t) inOrder.push_back(t);
  for (uint32_t t = 0; t < 5000; t += 3) shuffled.push_back(t);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  int round = 0;
  for (const auto* seconds : {&newestFirst, &inOrder, &shuffled}) {
    for (uint32_t t : *seconds) {
      const double value = static_cast<double>(rng() % 1000) / 8;
      EXPECT_EQ(v.ContainsTimestamp(core::Ts(t)), want.count(t) == 1) << t;
      if (rng() % 2) {
        v.AddDataPoint(value, core::Ts(t));
        want[t] = value;
      } else {
        v.SumDataPoint(value, core::Ts(t));
        want[t] += value;
      }
    }
    ObservationVector copy = v;
    EXPECT_EQ(copy, v);
    check("round " + std::to_string(round));
    // Flushing settles the list; later points still land in order.
    v.FlushN(100);
    for (int k = 0; k < 100; ++k) want.erase(want.begin());
    check("flushed " + std::to_string(round++));
  }
}

// The compact series holds its first point in place and moves to the heap from the
// second on: random adds, sums, flushes, copies and moves over a few seconds (so the
// series keeps crossing between none, one and several points, the newest point and
// older ones) give exactly the list one ordered map of seconds gives.
TEST(CompactVector, SmallSeriesGiveTheOrderedResult) {
  std::mt19937 rng(11);
  CompactVector v(kTypeGauge);
  std::map<uint32_t, double> want;
  for (int step = 0; step < 20000; ++step) {
    const uint32_t t = 100 + rng() % 6;
    const double value = static_cast<double>(rng() % 64) / 4;
    switch (rng() % 8) {
      case 0:
        v.FlushN(rng() % 3);
        for (size_t k = v.Size(); k < want.size();) want.erase(want.begin());
        break;
      case 1: {
        CompactVector copy = v;  // copy, then move back: both kinds of storage survive
        v = CompactVector();
        v = std::move(copy);
        break;
      }
      case 2:
      case 3:
        v.SumDataPoint(value, core::Ts(t));
        want[t] += value;
        break;
      default:
        v.AddDataPoint(value, core::Ts(t));
        want[t] = value;
    }
    Points expected;
    for (auto [sec, val] : want) expected.push_back(DataPoint{val, core::Ts(sec)});
    const SmallPoints& got = v.GetPoints();
    ASSERT_EQ(Points(got.begin(), got.end()), expected) << "step " << step;
    ASSERT_EQ(v.Type, kTypeGauge);
  }
}

// A whole vector and its compact form convert both ways without losing anything, late
// points included.
TEST(CompactVector, ConvertsToAndFromObservationVector) {
  ObservationVector v(7, "a.b", kTypeCounter);
  for (uint32_t t : {50, 10, 70, 30, 20, 60}) v.AddDataPoint(t / 10.0, core::Ts(t));
  for (uint32_t t = 100; t < 140; ++t) v.AddDataPoint(1, core::Ts(t));
  v.AddDataPoint(4.5, core::Ts(40));  // far behind the newest: set aside as a late point
  const CompactVector c = CompactVector::From(v);
  EXPECT_EQ(c.Type, kTypeCounter);
  EXPECT_EQ(c.Size(), v.Size());
  EXPECT_EQ(c.ToVector(7, "a.b"), v);
  EXPECT_EQ(CompactVector::From(ObservationVector(1, "x", kTypeGauge)), CompactVector(kTypeGauge));
  EXPECT_FALSE(CompactVector::From(v) == CompactVector(kTypeCounter));
}

TEST(ObservationVector, String) {
  ObservationVector v(18446744073709551615ull, "a.b", kTypeCounter);
  EXPECT_EQ(v.String(), "Host 18446744073709551615, Name a.b, Type c\n");
  for (uint32_t i = 0; i < 11; ++i)
    v.AddDataPoint(i == 10 ? -0.25 : i * 1.5, core::Ts(1700000000 + i));
  const std::string s = v.String();
  EXPECT_NE(s.find("\n     0 1700000000 = 0.000000\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\n     1 1700000001 = 1.500000\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\n    10 1700000010 = -0.250000\n"), std::string::npos) << s;
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 12);
}

TEST(ObservationMatrix, AddAndGet) {
  ObservationMatrix m = NewObservationMatrix();
  EXPECT_TRUE(m.Empty());
  m.AddObservation(Observation{1, "a", 1.0, kTypeCounter, core::Ts(10), 0});
  m.AddObservation(Observation{1, "a", 2.0, kTypeCounter, core::Ts(11), 0});
  m.AddObservation(Observation{2, "a", 3.0, kTypeGauge, core::Ts(10), 0});
  m.AddObservation(Observation{1, "b", 4.0, kTypeDerivative, core::Ts(10), 0});
  EXPECT_EQ(m.Size(), 3u);

  std::vector<ObservationKey> keys = m.GetObservationKeys();
  std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
    return std::tie(x.Host, x.Name) < std::tie(y.Host, y.Name);
  });
  EXPECT_EQ(keys, (std::vector<ObservationKey>{{1, "a"}, {1, "b"}, {2, "a"}}));

  ObservationVector v = m.GetObservationVector({1, "a"});
  EXPECT_EQ(v.Host, 1u);
  EXPECT_EQ(v.Name, "a");
  EXPECT_EQ(v.Type, kTypeCounter);
  EXPECT_EQ(v.GetPoints(), P({{1, 10}, {2, 11}}));

  ObservationVector absent = m.GetObservationVector({3, "zz"});
  EXPECT_EQ(absent.Host, 3u);
  EXPECT_EQ(absent.Name, "zz");
  EXPECT_EQ(absent.Type, 0);
  EXPECT_TRUE(absent.GetPoints().empty());
}

TEST(ObservationMatrix, LaterTypeWins) {
  ObservationMatrix m;
  m.AddObservation(Observation{1, "a", 1.0, kTypeCounter, core::Ts(10), 0});
  m.AddObservation(Observation{1, "a", 1.0, kTypeGauge, core::Ts(11), 0});
  EXPECT_EQ(m.GetObservationVector({1, "a"}).Type, kTypeGauge);
}

// Handing a list over gives the same matrix as copying it: a new key takes the list,
// a key already present gets the points appended, and the later type wins.
TEST(ObservationMatrix, AddPointsByMoveMatchesCopy) {
  const Points first = P({{1, 10}, {2, 11}});
  const Points second = P({{3, 12}});
  ObservationMatrix copied, moved;
  copied.AddPoints({1, "a"}, kTypeCounter, std::span<const DataPoint>(first));
  copied.AddPoints({1, "a"}, kTypeGauge, std::span<const DataPoint>(second));
  copied.AddPoints({2, "b"}, kTypeGauge, std::span<const DataPoint>(Points{}));
  moved.Reserve(3);
  moved.AddPoints({1, "a"}, kTypeCounter, Points(first));
  moved.AddPoints({1, "a"}, kTypeGauge, Points(second));
  moved.AddPoints({2, "b"}, kTypeGauge, Points{});
  EXPECT_EQ(moved.Size(), 1u);
  EXPECT_EQ(moved.Values(), copied.Values());
  EXPECT_EQ(moved.Types(), copied.Types());
  EXPECT_EQ(moved.GetObservationVector({1, "a"}).GetPoints(), P({{1, 10}, {2, 11}, {3, 12}}));
  EXPECT_EQ(moved.GetObservationVector({1, "a"}).Type, kTypeGauge);
}

// Points added to keys in turn outgrow each key's room many times over (and the matrix's
// blocks): every key keeps all its points in order, entries taken without a lookup read
// the same as entries looked up, and a matrix moved from is empty and can be filled again.
TEST(ObservationMatrix, InterleavedAppendsKeepEveryPoint) {
  constexpr int kKeys = 300;
  constexpr uint32_t kRounds = 70;
  ObservationMatrix m;
  ObservationMatrix distinct;
  for (uint32_t s = 0; s < kRounds; ++s) {
    for (int k = 0; k < kKeys; ++k) {
      m.AddObservation(
          Observation{1, "key." + std::to_string(k), double(k), kTypeGauge, core::Ts(100 + s), 0});
    }
  }
  for (int k = 0; k < kKeys; ++k) {
    Points want;
    for (uint32_t s = 0; s < kRounds; ++s) want.push_back(DataPoint{double(k), core::Ts(100 + s)});
    const std::string name = "key." + std::to_string(k);
    EXPECT_EQ(m.GetObservationVector({1, name}).GetPoints(), want) << name;
    distinct.AddDistinct(1, name, kTypeGauge, want);
  }
  EXPECT_EQ(distinct.Values(), m.Values());
  EXPECT_EQ(distinct.Types(), m.Types());

  ObservationMatrix taken = std::move(m);
  EXPECT_EQ(taken.Size(), static_cast<size_t>(kKeys));
  EXPECT_TRUE(m.Empty());  // NOLINT(bugprone-use-after-move): moved from is empty
  m.AddObservation(Observation{2, "again", 1, kTypeCounter, core::Ts(5), 0});
  EXPECT_EQ(m.GetObservationVector({2, "again"}).GetPoints(), P({{1, 5}}));
  EXPECT_EQ(taken.GetObservationVector({1, "key.7"}).GetPoints().size(), kRounds);
}

// A large matrix takes its points in blocks of huge pages mapped for it: what it holds
// must read back the same after moves and copies, and every block must go back to the
// system with the matrix that mapped it.
TEST(ObservationMatrix, LargeMatricesKeepTheirPointsAndReturnTheirPages) {
  constexpr int kKeys = 20000;
  constexpr uint32_t kPoints = 20;  // 20000 x 20 points: over 6 MiB
  const size_t mappedBefore = core::MappedHugePageBytes();
  {
    ObservationMatrix m;
    Points points;
    for (uint32_t s = 0; s < kPoints; ++s)
      points.push_back(DataPoint{double(s), core::Ts(100 + s)});
    for (int k = 0; k < kKeys; ++k) {
      points[k % kPoints].Value = -k;  // a point per key that tells the keys apart
      m.AddDistinct(7, "large." + std::to_string(k), kTypeGauge, points);
      points[k % kPoints].Value = k % kPoints;
    }
    // All but the first blocks, which grow from the heap up to a huge page.
    EXPECT_GE(core::MappedHugePageBytes() - mappedBefore,
              kKeys * kPoints * sizeof(DataPoint) - core::kHugePageBytes);
    ObservationMatrix moved = std::move(m);
    const ObservationMatrix copy = moved;
    for (const ObservationMatrix* each : {&std::as_const(moved), &copy}) {
      ASSERT_EQ(each->Size(), static_cast<size_t>(kKeys));
      for (int k : {0, 1, 4321, kKeys - 1}) {
        const MatrixEntry* e = each->Find(7, "large." + std::to_string(k));
        ASSERT_NE(e, nullptr) << k;
        const std::span<const DataPoint> got = e->GetPoints();
        ASSERT_EQ(got.size(), kPoints);
        EXPECT_EQ(got[k % kPoints].Value, -k);
        EXPECT_EQ(got[kPoints - 1].Timestamp, core::Ts(100 + kPoints - 1));
      }
    }
  }
  EXPECT_EQ(core::MappedHugePageBytes(), mappedBefore);
}

// Types of lists handed over are looked up when first asked for: they must survive the
// table growing far past its reserve, the matrix being moved and copied, and points
// added to a key afterwards, in whatever order the readers come.
TEST(ObservationMatrix, HandedOverTypesSurviveGrowthMovesAndCopies) {
  constexpr int kKeys = 300;
  const uint8_t kTypes[] = {kTypeCounter, kTypeGauge, kTypeDerivative, kTypeTimer};
  ObservationMatrix filled;
  filled.Reserve(4);
  absl::flat_hash_map<ObservationKey, uint8_t> want;
  for (int k = 0; k < kKeys; ++k) {
    ObservationKey key{static_cast<uint64_t>(k % 7), std::string("m").append(std::to_string(k))};
    filled.AddPoints(key, kTypes[k % 4], P({{1.0 + k, static_cast<uint32_t>(10 + k)}}));
    want[key] = kTypes[k % 4];
  }
  std::vector<ObservationMatrix> moved;
  moved.push_back(std::move(filled));
  const ObservationMatrix copy = moved[0];
  EXPECT_EQ(copy.Types(), want);
  EXPECT_EQ(moved[0].GetObservationVector({2, "m2"}).Type, kTypeDerivative);
  EXPECT_EQ(moved[0].Types(), want);

  ObservationMatrix appended = copy;
  appended.AddPoints({1, "m1"}, kTypeCounter, P({{5, 400}}));
  appended.AddObservation(Observation{2, "m2", 6, kTypeTimer, core::Ts(500), 0});
  want[{1, "m1"}] = kTypeCounter;
  want[{2, "m2"}] = kTypeTimer;
  EXPECT_EQ(appended.Types(), want);
  EXPECT_EQ(appended.GetObservationVector({1, "m1"}).GetPoints(), P({{2, 11}, {5, 400}}));
  EXPECT_EQ(appended.Values().size(), static_cast<size_t>(kKeys));
}

TEST(Deriver, DerivativeAndAdd) {
  struct Case {
    const char* what;
    Deriver base;
    double value;
    uint32_t ts;
    double rate;
  } cases[] = {
      {"no previous value", {0, core::Ts(0)}, 50, 100, 0},
      {"rising", {10, core::Ts(100)}, 70, 110, 6},
      {"flat", {10, core::Ts(100)}, 10, 105, 0},
      {"falling", {10, core::Ts(100)}, 4, 110, 0},
      {"same second", {10, core::Ts(100)}, 20, 100, 0},
      {"older second", {10, core::Ts(100)}, 20, 90, 0},
      {"fractional", {0.5, core::Ts(1)}, 1.0, 5, 0.125},
  };
  for (const auto& c : cases) {
    Deriver d = c.base;
    EXPECT_DOUBLE_EQ(d.Derivative(c.value, core::Ts(c.ts)), c.rate) << c.what;
    EXPECT_EQ(d, c.base) << c.what << ": Derivative changed the state";
    EXPECT_DOUBLE_EQ(d.Add(c.value, core::Ts(c.ts)), c.rate) << c.what;
    EXPECT_EQ(d, (Deriver{c.value, core::Ts(c.ts)})) << c.what << ": Add sets the new base";
    EXPECT_EQ(d.CurrentTs(), core::Ts(c.ts));
  }
}

TEST(Counter, AddThenDerivative) {
  Counter c;
  EXPECT_EQ(c.GetDeriver(), nullptr);
  EXPECT_EQ(c.CurrentTs(), core::Ts(0));
  c.Add(5, core::Ts(100));
  EXPECT_EQ(c.Value(), 5);
  ASSERT_NE(c.GetDeriver(), nullptr);
  EXPECT_EQ(*c.GetDeriver(), (Deriver{0, core::Ts(100)}));
  EXPECT_EQ(c.CurrentTs(), core::Ts(100));

  c.Add(2, core::Ts(100));  // the first Add's base stays
  EXPECT_EQ(*c.GetDeriver(), (Deriver{0, core::Ts(100)}));
  EXPECT_DOUBLE_EQ(c.Derivative(core::Ts(101)), 7);
  EXPECT_EQ(*c.GetDeriver(), (Deriver{7, core::Ts(101)}));
  EXPECT_EQ(c.CurrentTs(), core::Ts(101));

  c.Add(30, core::Ts(105));
  EXPECT_DOUBLE_EQ(c.Derivative(core::Ts(111)), 3);
  EXPECT_EQ(c.Value(), 37);
}

TEST(Counter, DerivativeWithoutDeriverPrimesIt) {
  Counter c(12);  // as read from a record without a Deriver
  EXPECT_EQ(c.Derivative(core::Ts(50)), 0);
  ASSERT_NE(c.GetDeriver(), nullptr);
  EXPECT_EQ(*c.GetDeriver(), (Deriver{12, core::Ts(50)}));
  c.Add(6, core::Ts(51));
  EXPECT_DOUBLE_EQ(c.Derivative(core::Ts(53)), 2);  // (18 - 12) / (53 - 50)
}

TEST(Counter, TotalThatOutgrowsADoubleKeepsItsRates) {
  const double inf = std::numeric_limits<double>::infinity();
  Counter c;
  c.Add(0, core::Ts(99));
  c.Add(1e308, core::Ts(100));
  EXPECT_EQ(c.Derivative(core::Ts(100)), 1e308);
  c.Add(1e308, core::Ts(101));  // the total would be infinite: it moves down with its base
  EXPECT_EQ(c.Derivative(core::Ts(101)), 1e308);
  EXPECT_TRUE(std::isfinite(c.Value()));
  for (double uncountable : {inf, -inf, std::nan("")}) {
    const double before = c.Value();
    c.Add(uncountable, core::Ts(102));
    EXPECT_EQ(c.Value(), before) << uncountable;
  }
  EXPECT_EQ(c.Derivative(core::Ts(102)), 0);
  c.Add(-1e308, core::Ts(103));  // back to small totals: rates as usual
  c.Derivative(core::Ts(103));
  c.Add(5, core::Ts(104));
  EXPECT_EQ(c.Derivative(core::Ts(104)), 5);

  // A total or base already lost, as a stored state may hold them, starts again at 0.
  for (Counter lost :
       {Counter(inf, Deriver{inf, core::Ts(10)}), Counter(std::nan(""), Deriver{1, core::Ts(10)}),
        Counter(1, Deriver{-inf, core::Ts(10)})}) {
    lost.Add(6, core::Ts(11));
    EXPECT_EQ(lost.Derivative(core::Ts(11)), 6);
    lost.Add(2, core::Ts(12));
    EXPECT_EQ(lost.Derivative(core::Ts(12)), 2);
  }
}

TEST(Counter, CopiesAreIndependent) {
  Counter a;
  a.Add(1, core::Ts(10));
  Counter b = a;
  EXPECT_EQ(a, b);
  b.Derivative(core::Ts(20));
  EXPECT_EQ(*a.GetDeriver(), (Deriver{0, core::Ts(10)}));
  EXPECT_NE(a, b);
  a = b;
  EXPECT_EQ(a, b);
  EXPECT_NE(a.GetDeriver(), b.GetDeriver());
  EXPECT_NE(Counter(1), Counter(1, Deriver{}));
}

}  // namespace
}  // namespace plx::metric
