// The decoding helpers of the end-to-end tests, on texts written here by hand, so that a
// fault of the agent's own encoders cannot hide behind a matching fault of the reader.
#include "e2e/decode.h"

#include <gtest/gtest.h>

#include "compress/gzip.h"

namespace plx::e2e {
namespace {

using payload::HostMetrics;
using payload::MetricPoint;
using payload::MetricSeries;
using payload::Payload;

const char kStored[] =
    R"({"host":7,"metrics":[{"name":"a.b","startts":1800000060,"points":[{"X":0,"Y":1.5},{"X":59,"Y":2}]}]})"
    "\n"
    R"({"host":42,"metrics":[{"name":"a.b","startts":1800000000,"points":[]},{"name":"c","startts":1800000000,"points":[{"X":3,"Y":4}]}]})"
    "\n";

TEST(StoredSeries, ReadsOneHostPerLine) {
  auto p = ParseStoredSeries(kStored);
  ASSERT_TRUE(p.ok()) << p.error().message();
  const Payload want = {
      HostMetrics{7, {MetricSeries{"a.b", 1800000060, {MetricPoint{0, 1.5}, MetricPoint{59, 2}}}}},
      HostMetrics{42,
                  {MetricSeries{"a.b", 1800000000, {}},
                   MetricSeries{"c", 1800000000, {MetricPoint{3, 4}}}}}};
  EXPECT_EQ(p.value(), want);
  // Empty text is a success with no records, not an error.
  EXPECT_TRUE(ParseStoredSeries("").value().empty());
}

TEST(StoredSeries, DamageNamesTheLine) {
  const struct {
    std::string text;
    std::string prefix;
  } cases[] = {
      {std::string(kStored) + "{\"host\":-1}\n", "line 3: "},
      {"{\"host\":1}\n{\"host\":2},{\"host\":3}\n", "line 2: not one host's record"},
      {"[", "line 1: "},
  };
  for (const auto& c : cases) {
    auto p = ParseStoredSeries(c.text);
    ASSERT_FALSE(p.ok()) << c.text;
    // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(p.error().message().rfind(c.prefix, 0), 0u) << p.error().message();
  }
}

TEST(ArchiveObjects, DecodeIdentityAndSeries) {
  const std::string json =
      R"({"Endpoint":"http://127.0.0.1:1/api","Token":"t","OSHostID":42,)"
      R"("Metrics":[{"host":42,"metrics":[{"name":"x","startts":1800000000,"points":[{"X":5,"Y":0.25}]}]}]})";
  auto gz = compress::Gzip(json, compress::kDefaultLevel);
  ASSERT_TRUE(gz.ok());
  auto o = DecodeArchiveObject(gz.value());
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o.value().endpoint, "http://127.0.0.1:1/api");
  EXPECT_EQ(o.value().token, "t");
  EXPECT_EQ(o.value().osHostId, 42u);
  EXPECT_EQ(o.value().metrics,
            (Payload{HostMetrics{42, {MetricSeries{"x", 1800000000, {MetricPoint{5, 0.25}}}}}}));
}

// The cases in the array are valid JSON inside valid gzip, so each gets past decompression and
// parsing. They fail in turn on a non-object, a missing Metrics, a negative host id and a
// malformed series record.
TEST(ArchiveObjects, RefuseWhatIsNotOne) {
  const std::string cases[] = {
      R"([])",
      R"({"Endpoint":"e","Token":"t","OSHostID":1})",
      R"({"Endpoint":"e","Token":"t","OSHostID":-1,"Metrics":[]})",
      R"({"Endpoint":"e","Token":"t","OSHostID":1,"Metrics":[{"host":"x"}]})",
  };
  for (const std::string& json : cases) {
    auto gz = compress::Gzip(json, compress::kDefaultLevel);
    ASSERT_TRUE(gz.ok());
    EXPECT_FALSE(DecodeArchiveObject(gz.value()).ok()) << json;
  }
  EXPECT_FALSE(DecodeArchiveObject("not gzip").ok());
}

TEST(Points, PerKeyInDeliveryOrderWithSumsAndMinuteShape) {
  Payload p = ParseStoredSeries(kStored).value();
  const auto byKey = PointsByKey(p);
  EXPECT_EQ(byKey.at({7, "a.b"}), (std::vector<TimedValue>{{1800000060, 1.5}, {1800000119, 2}}));
  // at() throws for a missing key, so this also proves that a series without points keeps its
  // entry.
  EXPECT_TRUE(byKey.at({42, "a.b"}).empty());
  EXPECT_EQ(SumOf(p, 7, "a.b"), 3.5);
  EXPECT_EQ(SumOf(p, 42, "c"), 4);
  // An unknown name sums to 0, so a zero sum alone does not tell an absent series from an empty
  // one.
  EXPECT_EQ(SumOf(p, 42, "nothing"), 0);
  EXPECT_EQ(MinuteShapeFault(p), "");

  // Each fault is made in its own copy, so only one can be reported. 1800000060 is a multiple of
  // 60, and adding 1 leaves a remainder of 1.
  Payload offMinute = p;
  offMinute[0].Metrics[0].StartTs += 1;
  EXPECT_EQ(MinuteShapeFault(offMinute), "host 7 a.b at 1800000061: start is not a whole minute");
  Payload pastMinute = p;
  // 60 is the smallest offset outside the minute. This series is the last one visited, so the ones
  // before it must pass first.
  pastMinute[1].Metrics[1].Points[0].X = 60;
  EXPECT_EQ(MinuteShapeFault(pastMinute), "host 42 c at 1800000000: offset 60 leaves the minute");
}

}  // namespace
}  // namespace plx::e2e
