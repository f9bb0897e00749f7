// The pool of spent observation batches, shared by the listeners and the accumulation task.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/observation.h"

namespace plx::core {
namespace {

// Takes until a batch without capacity comes back, which is how TakeSpentBatch reports an empty
// pool. The pool outlives a single test, so batches left by one would otherwise turn up in the
// next.
void Drain() {
  while (TakeSpentBatch().capacity() != 0) {
  }
}

ObservationBatch BatchOf(size_t n) {
  ObservationBatch b(n);
  for (size_t i = 0; i < n; ++i) b[i].Name = "pooled.metric.name.long.enough.for.heap";
  return b;
}

TEST(SpentBatches, ATakenBatchIsARecycledOneWithItsElements) {
  Drain();
  ObservationBatch b = BatchOf(3);
  // Read before the move; the same address coming back shows that the allocation was reused, not
  // copied.
  const Observation* storage = b.data();
  RecycleBatch(std::move(b));
  ObservationBatch again = TakeSpentBatch();
  EXPECT_EQ(again.data(), storage);
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[2].Name, "pooled.metric.name.long.enough.for.heap");
  EXPECT_EQ(TakeSpentBatch().capacity(), 0u);  // empty once taken
}

TEST(SpentBatches, PoolIsBoundedAndSkipsEmptyAndHugeBatches) {
  Drain();
  RecycleBatch(ObservationBatch());
  RecycleBatch(BatchOf(20000));
  EXPECT_EQ(TakeSpentBatch().capacity(), 0u);
  // More batches than the pool may hold. The checks below ask only that some are kept and some
  // dropped, so the bound can change without breaking them.
  for (int i = 0; i < 200; ++i) RecycleBatch(BatchOf(1));
  size_t kept = 0;
  while (TakeSpentBatch().capacity() != 0) ++kept;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 200u);
}

TEST(SpentBatches, ConcurrentRecycleAndTakeLoseAndShareNothing) {
  Drain();
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        ObservationBatch b = TakeSpentBatch();
        if (b.capacity() != 0) ++taken;
        // Gives 1 to 5 elements, so b[0] exists and the batch has capacity when recycled, even if
        // the pool had nothing to hand out.
        b.assign(1 + (r % 5), Observation{});
        b[0].Host = static_cast<uint64_t>(t);  // writes race if two threads shared a batch
        RecycleBatch(std::move(b));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_GT(taken.load(), 0);
  std::set<const Observation*> distinct;
  size_t left = 0;
  // The workers have been joined, so nothing else touches the pool. A batch stored twice would
  // repeat its address and leave the set smaller than the count.
  for (ObservationBatch b = TakeSpentBatch(); b.capacity() != 0; b = TakeSpentBatch()) {
    distinct.insert(b.data());
    ++left;
  }
  EXPECT_EQ(distinct.size(), left);  // no batch was handed out twice
}

}  // namespace
}  // namespace plx::core
