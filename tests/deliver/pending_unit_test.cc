/*
 * Checks the life of a PendingUnit, which starts as a raw list of host records, may grow through
 * Append, and turns into compressed bytes through Pack. The tests build records with Record, pack
 * them with the real codec or a substitute callable, then compare the bytes, the decoded records
 * and the comment text. Order matters throughout: Append is for raw units, GetPacked is for packed
 * ones, and GetRaw needs an unpacker once Pack has succeeded. A failed Pack leaves the unit raw,
 * while calls made in the wrong state throw core::ProgrammingError.
 */
#include "deliver/pending_unit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/chan.h"
#include "payload/series_codec.h"

namespace plx::deliver {
namespace {

using payload::HostMetrics;
using payload::MetricSeries;
using payload::Payload;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The production codec, bound to a level the way the sender binds it.
Packer PackAt(int level) {
  // The level is captured by value because the returned packer outlives this call's parameter.
  return [level](const Payload& p) { return payload::GetSeriesCompressed(p, level); };
}
const Unpacker kUnpack = [](std::string_view b) { return payload::UncompressSeries(b); };

// n series for one host, all starting in the minute of ts.
HostMetrics Record(uint64_t host, size_t n, uint32_t ts) {
  HostMetrics hm{host, {}};
  for (size_t i = 0; i < n; ++i) {
    // The start is rounded down to the minute and the point keeps the remainder: ts 1700000110
    // gives start 1700000100 and offset 10.
    hm.Metrics.push_back(MetricSeries{"m." + std::to_string(i), ts - ts % 60, {{ts % 60, 1.5}}});
  }
  return hm;
}

// Returns a marker text when f completes, so a missing throw fails the comparison with both texts
// shown. Other exception types pass through.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::ProgrammingError& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(PendingUnitTest, NewUnitIsRawWithEmptyComment) {
  PendingUnit u = NewPendingUnit({Record(1, 2, 600)});
  EXPECT_FALSE(u.IsPacked());
  EXPECT_EQ(u.GetComment(), "");
  EXPECT_EQ(u.GetRaw(), (Payload{Record(1, 2, 600)}));
  EXPECT_EQ(u.GetRaw(Unpacker()), (Payload{Record(1, 2, 600)}));  // unpacker not needed
}

TEST(PendingUnitTest, TakesItsListsOver) {
  Payload first = {Record(1, 1, 600)};
  Payload more = {Record(2, 1, 660), Record(3, 1, 660)};
  PendingUnit u = NewPendingUnit(std::move(first));
  u.Append(std::move(more));
  EXPECT_TRUE(more.empty());  // NOLINT(bugprone-use-after-move): moved, not copied
  EXPECT_EQ(u.GetRaw(), (Payload{Record(1, 1, 600), Record(2, 1, 660), Record(3, 1, 660)}));
}

TEST(PendingUnitTest, PackingDescribesHostsMinutesAndSize) {
  PendingUnit u = NewPendingUnit({Record(12, 340, 1700000040), Record(7, 55, 1700000040)});
  // Host 7's time rounds down to 1700000100, the same minute as host 12's record here. With the
  // earlier 1700000040 that makes two distinct minutes, not three.
  u.Append({Record(12, 352, 1700000100), Record(7, 60, 1700000110)});
  // Taken before Pack, since afterwards GetRaw would need an unpacker.
  const Payload before = u.GetRaw();

  ASSERT_TRUE(u.Pack(PackAt(-1)).ok());
  ASSERT_TRUE(u.IsPacked());
  EXPECT_EQ(u.GetComment(),
            "(host 12 has 340+352 MetricsSeries; host 7 has 55+60 MetricsSeries; 2 minutes "
            "packed to " +
                std::to_string(u.GetPacked().size()) + " bytes)");
  // Packed bytes are the payload codec's output for exactly these records.
  auto decoded = payload::UncompressSeries(u.GetPacked());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), before);
}

TEST(PendingUnitTest, PackingTwiceChangesNothing) {
  PendingUnit u = NewPendingUnit({Record(1, 3, 600)});
  ASSERT_TRUE(u.Pack(PackAt(6)).ok());
  const std::string bytes = u.GetPacked(), comment = u.GetComment();
  int calls = 0;
  // Returns different bytes from the first packer, so a second packing would show in the content
  // as well as in the call count.
  const core::Error err = u.Pack([&](const Payload&) -> core::Result<std::string> {
    ++calls;
    return std::string("other");
  });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(u.GetPacked(), bytes);
  EXPECT_EQ(u.GetComment(), comment);
}

TEST(PendingUnitTest, GetRawOfAPackedUnitDecodesEveryTime) {
  const Payload records = {Record(4, 5, 1200), Record(9, 1, 1260)};
  // Packs a copy, so that records stays intact as the expected value.
  PendingUnit u = NewPendingUnit(Payload(records));
  ASSERT_TRUE(u.Pack(PackAt(1)).ok());
  int calls = 0;
  const Unpacker counting = [&](std::string_view b) {
    ++calls;
    return payload::UncompressSeries(b);
  };
  EXPECT_EQ(u.GetRaw(counting), records);
  EXPECT_EQ(u.GetRaw(counting), records);
  // One decode per call shows that the result is not kept, and the unit remains packed after both.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(u.IsPacked());
  EXPECT_EQ(std::move(u).GetRaw(kUnpack), records);
}

TEST(PendingUnitTest, MovingTheRawListOutOfADisposedUnit) {
  PendingUnit u = NewPendingUnit({Record(4, 2, 1200)});
  EXPECT_EQ(std::move(u).GetRaw(Unpacker()), (Payload{Record(4, 2, 1200)}));
}

TEST(PendingUnitTest, NonFiniteValueFailsThePackAndTheUnitStaysRaw) {
  Payload p = {Record(12, 2, 600)};
  // Record gives each series a single point, so this spoils the second series and leaves the first
  // valid.
  p[0].Metrics[1].Points[0].Y = std::numeric_limits<double>::infinity();
  PendingUnit u = NewPendingUnit(Payload(p));
  const core::Error err = u.Pack(PackAt(-1));
  EXPECT_EQ(err.message(), "non-finite point value: +Inf");
  EXPECT_FALSE(u.IsPacked());
  // The error stands where the minutes and size would be, and the match is exact, including the
  // two spaces before it.
  EXPECT_EQ(u.GetComment(),
            "(host 12 has 2 MetricsSeries;  PACK ERROR: non-finite point value: +Inf)");
  EXPECT_EQ(u.GetRaw(), p);
  u.Append({Record(13, 1, 600)});  // still raw, so it may still grow
  EXPECT_EQ(u.GetRaw().size(), 2u);
}

TEST(PendingUnitTest, LevelOutsideTheRangeFailsEveryPack) {
  for (int level : {-3, 10}) {
    PendingUnit u = NewPendingUnit({Record(3, 1, 600)});
    // The second attempt shows that a failed Pack is really tried again, rather than reported as
    // already done.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const core::Error err = u.Pack(PackAt(level));
      EXPECT_EQ(err.message(), "gzip: invalid compression level: " + std::to_string(level));
      EXPECT_FALSE(u.IsPacked());
      EXPECT_THAT(u.GetComment(), HasSubstr(" PACK ERROR: gzip: invalid compression level"));
    }
  }
}

TEST(PendingUnitTest, MisuseIsAProgrammingError) {
  PendingUnit raw = NewPendingUnit({Record(1, 1, 600)});
  PendingUnit packed = NewPendingUnit({Record(1, 1, 600)});
  ASSERT_TRUE(packed.Pack(PackAt(-1)).ok());
  // Returns an error rather than throwing, so the ProgrammingError expected below has to come from
  // GetRaw, which puts its own prefix before this text.
  const Unpacker broken = [](std::string_view) -> core::Result<Payload> {
    return core::Error("gzip data is truncated");
  };

  EXPECT_EQ(ThrownText([&] { raw.GetPacked(); }), "GetPacked for raw unit");
  EXPECT_EQ(ThrownText([&] { packed.Append({Record(2, 1, 600)}); }), "cannot add to a packed unit");
  EXPECT_EQ(ThrownText([&] { packed.GetRaw(); }),
            "GetRaw needs to unpack but no unpacker provided");
  EXPECT_EQ(ThrownText([&] { packed.GetRaw(Unpacker()); }),
            "GetRaw needs to unpack but no unpacker provided");
  EXPECT_EQ(ThrownText([&] { packed.GetRaw(broken); }),
            "GetRaw unpack failed: gzip data is truncated");
}

// Units travel between the dispatcher and the sender through queues, moved, not copied.
TEST(PendingUnitTest, TravelsThroughAQueueWithItsBytes) {
  // Room for two lets both sends finish on this thread before anything is received.
  auto queue = core::MakeChan<PendingUnit>(2);
  PendingUnit u = NewPendingUnit({Record(5, 2, 600)});
  ASSERT_TRUE(u.Pack(PackAt(-1)).ok());
  // Copied before the move below, after which u can no longer supply the expected values.
  const std::string bytes = u.GetPacked(), comment = u.GetComment();
  ASSERT_TRUE(queue->Send(std::move(u)));
  ASSERT_TRUE(queue->Send(NewPendingUnit({Record(6, 1, 660)})));

  PendingUnit got;
  ASSERT_EQ(queue->TryRecv(got), core::ChanStatus::kOk);
  EXPECT_EQ(got.GetPacked(), bytes);
  EXPECT_EQ(got.GetComment(), comment);
  // Receives into the same variable, so the raw unit must fully replace the packed state left by
  // the first.
  ASSERT_EQ(queue->TryRecv(got), core::ChanStatus::kOk);
  EXPECT_FALSE(got.IsPacked());
  EXPECT_EQ(got.GetRaw(), (Payload{Record(6, 1, 660)}));
}

TEST(PendingUnitTest, EmptyUnitPacksToAnEmptyArray) {
  PendingUnit u = NewPendingUnit({});
  ASSERT_TRUE(u.Pack(PackAt(-1)).ok());
  // Without records there is no host clause and the minute count is 0. Only the start is matched,
  // as the byte count depends on the compressor.
  EXPECT_THAT(u.GetComment(), StartsWith("(0 minutes packed to "));
  EXPECT_EQ(u.GetRaw(kUnpack), Payload{});
}

}  // namespace
}  // namespace plx::deliver
