// KeptBatchQueue: batches come back as they went in, in order, across chunk boundaries
// and in chunks of their own, and every chunk goes back to the system once emptied.

#include "accum/kept_batch_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/huge_pages.h"

namespace plx::accum {
namespace {

struct Sent {
  metric::ObservationBatch batch;
  uint64_t defaultHost;
  core::Ts now;
};

// A batch of `n` observations whose every field varies with `seed`: empty, short (inline)
// and long names, all types, negative and non-integral values, rates, hosts of 0.
metric::ObservationBatch Batch(size_t n, uint32_t seed, size_t nameLength) {
  metric::ObservationBatch b;
  static constexpr uint8_t kTypes[] = {metric::kTypeCounter, metric::kTypeGauge, metric::kTypeTimer,
                                       metric::kTypeDerivative, 0};
  for (size_t i = 0; i < n; ++i) {
    const uint32_t k = seed * 7919 + static_cast<uint32_t>(i);
    metric::Observation o;
    o.Host = k % 3 == 0 ? 0 : uint64_t{k} << 20;
    o.Name =
        k % 11 == 0 ? std::string() : "m" + std::to_string(k) + std::string(k % nameLength, 'x');
    o.Value = k % 5 == 0 ? -1.5 * k : k / 3.0;
    o.Type = kTypes[k % 5];
    o.Timestamp = core::Ts(1'700'000'000 + k);
    o.Rate = k % 2 ? std::numeric_limits<double>::infinity() : 0.25 * k;
    b.push_back(std::move(o));
  }
  return b;
}

TEST(KeptBatchQueueTest, GivesBackEveryBatchInOrderAndReturnsItsChunks) {
  const size_t mappedBefore = core::MappedHugePageBytes();
  // Small batches spanning several chunks, an empty one, and one larger than a chunk.
  std::vector<Sent> sent;
  for (uint32_t i = 0; i < 3000; ++i) sent.push_back({Batch(20, i, 60), i * 3 + 1, core::Ts(i)});
  sent.insert(sent.begin() + 1500, Sent{{}, 9, core::Ts(77)});
  sent.insert(sent.begin() + 2000, Sent{Batch(40000, 5, 40), 0, core::Ts(78)});

  KeptBatchQueue q;
  metric::ObservationBatch out = Batch(3, 99, 30);  // elements left over from earlier use
  size_t next = 0;
  size_t pushed = 0;
  // Pushes and pops interleave, as when kept batches are added while new ones arrive.
  while (next < sent.size()) {
    for (int i = 0; i < 3 && pushed < sent.size(); ++i, ++pushed) {
      q.Push(sent[pushed].batch, sent[pushed].defaultHost, sent[pushed].now);
    }
    EXPECT_EQ(q.size(), pushed - next);
    EXPECT_GT(q.Bytes(), 0u);
    const KeptBatchQueue::Taken t = q.Pop(out);
    ASSERT_EQ(out, sent[next].batch) << "batch " << next;
    EXPECT_EQ(t.defaultHost, sent[next].defaultHost);
    EXPECT_EQ(t.now, sent[next].now);
    ++next;
    if (pushed == sent.size()) {
      while (!q.empty()) {
        q.Pop(out);
        ASSERT_EQ(out, sent[next].batch) << "batch " << next;
        ++next;
      }
    }
  }
  EXPECT_EQ(next, sent.size());
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_EQ(core::MappedHugePageBytes(), mappedBefore);
  EXPECT_THROW(q.Pop(out), core::ProgrammingError);
}

TEST(KeptBatchQueueTest, ChunksStillHeldAreReturnedWithTheQueue) {
  const size_t mappedBefore = core::MappedHugePageBytes();
  {
    KeptBatchQueue q;
    for (uint32_t i = 0; i < 5000; ++i) q.Push(Batch(20, i, 60), 1, core::Ts(i));
    EXPECT_GE(core::MappedHugePageBytes() - mappedBefore, 2 * KeptBatchQueue::kChunkBytes);
    EXPECT_LE(q.Bytes(), core::MappedHugePageBytes() - mappedBefore);
  }
  EXPECT_EQ(core::MappedHugePageBytes(), mappedBefore);
}

}  // namespace
}  // namespace plx::accum
