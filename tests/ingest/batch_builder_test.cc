// Batches built on recycled storage: the observations must be exactly those a fresh batch
// gets, whatever the storage held before.
#include "ingest/batch_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/proto_line.h"

namespace plx::ingest {
namespace {

void DrainSpentBatches() {
  while (metric::TakeSpentBatch().capacity() != 0) {
  }
}

metric::ObservationBatch DecodeFresh(std::string_view datagram, core::Ts ts) {
  metric::ObservationBatch out;
  DecodeTextDatagram(datagram, ts, out, [](const core::Error&) {});
  return out;
}

// A batch whose every field differs from what the datagrams below decode to.
metric::ObservationBatch Stale(size_t n) {
  metric::ObservationBatch b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i].Host = 99;
    b[i].Name = "stale.name.long.enough.to.live.on.the.heap." + std::to_string(i);
    b[i].Value = -7;
    b[i].Type = metric::kTypeGauge;
    b[i].Timestamp = core::Ts(5);
    b[i].Rate = 0.25;
  }
  return b;
}

TEST(BatchBuilder, RecycledStorageDecodesExactlyAsFreshStorage) {
  // Each datagram is decoded into storage left by a larger batch, a smaller one and one
  // holding lines that failed, so stale elements, spare names and dropped elements all
  // come into play.
  const std::vector<std::string_view> datagrams = {
      "a.b 1\n",
      "7 some.metric.name.of.forty.bytes.or.so.abc 250ms t @0.5\nx 3 c\n",
      "bad line\n\n12 gauge.x 4.5 g\nhits\n",
      "only.name.with.a.long.value 1e3 d\nq 2 c 0.5\nr -1 g\ns 9\n",
  };
  const core::Ts ts(1700000000);
  for (size_t staleSize : {0, 1, 3, 40}) {
    SCOPED_TRACE(staleSize);
    BatchBuilder builder(Stale(staleSize));
    for (std::string_view d : datagrams) {
      SCOPED_TRACE(d);
      builder.Start();
      DecodeTextDatagram(d, ts, builder, [](const core::Error&) {});
      metric::ObservationBatch got = builder.Finish();
      EXPECT_EQ(got, DecodeFresh(d, ts));
      // The next datagram is built in this batch's storage, as after recycling.
      builder = BatchBuilder(std::move(got));
    }
  }
}

TEST(BatchBuilder, NamesReuseTheRecycledBuffers) {
  DrainSpentBatches();
  metric::ObservationBatch old = Stale(3);
  std::vector<const char*> buffers;
  for (const metric::Observation& o : old) buffers.push_back(o.Name.data());
  metric::RecycleBatch(std::move(old));

  BatchBuilder builder;
  builder.Start();
  DecodeTextDatagram("first.name 1\nsecond.name 2\nthird.name 3\n", core::Ts(1), builder,
                     [](const core::Error&) {});
  metric::ObservationBatch got = builder.Finish();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].Name.data(), buffers[i]) << i;
  EXPECT_EQ(got[2].Name, "third.name");
}

TEST(BatchBuilder, NamesCutFromAShortBatchServeTheNextLongerOne) {
  DrainSpentBatches();
  BatchBuilder builder(Stale(4));
  builder.Start();
  builder.Append().Name = "kept";
  metric::ObservationBatch shortBatch = builder.Finish();
  ASSERT_EQ(shortBatch.size(), 1u);
  // Storage is gone with the batch handed on; the cut names wait in the builder.
  builder.Start();
  for (int i = 0; i < 3; ++i) {
    const std::string& name = builder.Append().Name;
    EXPECT_TRUE(name.empty());
    EXPECT_GE(name.capacity(), 40u) << i;  // a stale name's buffer, not a new string
  }
}

TEST(BatchBuilder, AppendWithContinuesAfterWhatWasAppended) {
  BatchBuilder builder(Stale(5));
  builder.Start();
  builder.Append().Name = "one";
  builder.Append().Name = "dropped";
  builder.DropLast();
  const bool ok = builder.AppendWith([](metric::ObservationBatch& b) {
    EXPECT_EQ(b.size(), 1u);
    b.emplace_back().Name = "two";
    return true;
  });
  EXPECT_TRUE(ok);
  builder.Append().Name = "three";
  metric::ObservationBatch got = builder.Finish();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "one");
  EXPECT_EQ(got[1].Name, "two");
  EXPECT_EQ(got[2].Name, "three");
  EXPECT_EQ(got[2].Host, 0u);
  EXPECT_EQ(got[2].Rate, 0);
}

TEST(BatchBuilder, StartDropsWhatWasNotFinished) {
  BatchBuilder builder;
  builder.Start();
  builder.Append().Name = "abandoned";
  builder.Start();
  builder.Append().Name = "kept";
  metric::ObservationBatch got = builder.Finish();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "kept");
}

}  // namespace
}  // namespace plx::ingest
