// The pool of spent observation batches, shared by the listeners and the accumulation task.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metric/observation.h"

namespace plx::metric {
namespace {

// The pool is shared by the whole process and keeps batches from earlier tests, so tests empty it
// before counting. A batch with capacity 0 is how TakeSpentBatch says that nothing is left.
void Drain() {
  while (TakeSpentBatch().capacity() != 0) {
  }
}

// The name is too long for the buffer inside a usual std::string, so each element owns heap memory
// as well.
ObservationBatch BatchOf(size_t n) {
  ObservationBatch b(n);
  for (size_t i = 0; i < n; ++i) b[i].Name = "pooled.metric.name.long.enough.for.heap";
  return b;
}

TEST(SpentBatches, ATakenBatchIsARecycledOneWithItsElements) {
  Drain();
  ObservationBatch b = BatchOf(3);
  // Moving a vector keeps its storage address, so an equal pointer later proves that the same
  // buffer came back and not a copy.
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
  // A batch without storage must not be kept: on its way out it would look the same as an empty
  // pool.
  RecycleBatch(ObservationBatch());
  RecycleBatch(BatchOf(20000));
  EXPECT_EQ(TakeSpentBatch().capacity(), 0u);
  // Offers 100 batches more than the limit; the surplus has to be dropped, leaving exactly
  // kMaxSpentBatches.
  for (size_t i = 0; i < kMaxSpentBatches + 100; ++i) RecycleBatch(BatchOf(1));
  size_t kept = 0;
  while (TakeSpentBatch().capacity() != 0) ++kept;
  EXPECT_EQ(kept, kMaxSpentBatches);
}

// Bytes held by a batch, counted here on its own: element storage plus every name buffer
// outside the string itself.
size_t BytesOf(const ObservationBatch& b) {
  size_t bytes = b.capacity() * sizeof(Observation);
  for (const Observation& o : b) {
    // An empty string's capacity is that of its inner buffer, so only a larger one means a
    // separate allocation. The extra byte is for the terminator: capacity 60 counts as 61.
    if (o.Name.capacity() > std::string().capacity()) bytes += o.Name.capacity() + 1;
  }
  return bytes;
}

// The cases load different parts of the count. The first offers 8 x 2000 x 3000, or 48 million,
// name bytes in few batches; the last has names short enough to sit inside the string, so element
// storage alone has to hit the limit.
TEST(SpentBatches, HeldBytesStayBoundedAfterABurstOfLongNames) {
  struct Case {
    const char* what;
    size_t batches;
    size_t elements;
    size_t nameLength;
  };
  const Case cases[] = {
      {"a few batches, huge names", 8, 2000, 3000},
      {"many batches, long names", 200, 500, 600},
      {"full batches, tiny names", 200, 16000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drain();
    for (size_t i = 0; i < c.batches; ++i) {
      ObservationBatch b(c.elements);
      for (Observation& o : b) o.Name.assign(c.nameLength, 'n');
      RecycleBatch(std::move(b));
    }
    // The pool's own count is checked first, then the real contents are added up independently
    // while the pool is emptied.
    EXPECT_LE(SpentBatchBytes(), kMaxSpentBytes);
    size_t total = 0;
    size_t longest = 0;
    for (ObservationBatch b = TakeSpentBatch(); b.capacity() != 0; b = TakeSpentBatch()) {
      total += BytesOf(b);
      for (const Observation& o : b) longest = std::max(longest, o.Name.capacity());
    }
    EXPECT_LE(total, kMaxSpentBytes);
    EXPECT_LE(longest, size_t{128});
    EXPECT_EQ(SpentBatchBytes(), 0u);  // the count follows what is taken out
  }
}

TEST(SpentBatches, BatchesOfFullSpeedReceivesAreAllKept) {
  // 32 datagrams of 20 lines with names of 30 to 60 bytes: what the pool exists for.
  Drain();
  constexpr size_t kBatches = 64;
  size_t recycled = 0;
  for (size_t i = 0; i < kBatches; ++i) {
    // 640 is 32 times 20, and 30 + j % 31 runs through every length from 30 to 60.
    ObservationBatch b(640);
    for (size_t j = 0; j < b.size(); ++j) b[j].Name.assign(30 + j % 31, 'm');
    // Has to be counted before the move, which takes the storage away from b.
    recycled += BytesOf(b);
    RecycleBatch(std::move(b));
  }
  EXPECT_EQ(SpentBatchBytes(), recycled);
  size_t kept = 0;
  while (TakeSpentBatch().capacity() != 0) ++kept;
  EXPECT_EQ(kept, kBatches);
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
        // Sizes go from 1 to 5, so there is always a first element to write to, and a recycled
        // buffer may be reused or replaced.
        b.assign(1 + (r % 5), Observation{});
        b[0].Host = static_cast<uint64_t>(t);  // writes race if two threads shared a batch
        RecycleBatch(std::move(b));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Without at least one recycled batch taken, the threads would never have exchanged anything and
  // the test would prove nothing.
  EXPECT_GT(taken.load(), 0);
  std::set<const Observation*> distinct;
  size_t left = 0;
  for (ObservationBatch b = TakeSpentBatch(); b.capacity() != 0; b = TakeSpentBatch()) {
    distinct.insert(b.data());
    ++left;
  }
  EXPECT_EQ(distinct.size(), left);  // no batch was handed out twice
}

}  // namespace
}  // namespace plx::metric
