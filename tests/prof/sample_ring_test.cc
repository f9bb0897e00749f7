/*
 * Checks a bounded ring that takes stacks from several threads and hands them to one reader. A
 * stack that Push accepts must reach Drain once and whole, and one that it refuses must be counted
 * by Dropped.
 */
#include "prof/sample_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace plx::prof {
namespace {

// Producer p writes stacks of depth p+1 whose frames are p*1000 + i, so that a torn or
// mixed-up slot shows.
TEST(SampleRingTest, ManyWritersOneReaderLoseNothingUncounted) {
  constexpr int kWriters = 4;
  constexpr int kEach = 50000;
  // 64 slots against 200000 pushes, so writers can find the ring full.
  SampleRing ring(64);
  std::atomic<int> done{0};
  std::atomic<uint64_t> accepted{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      uintptr_t frames[SampleRing::kMaxDepth];
      // Writer 2 pushes 2000, 2001, 2002 at depth 3.
      for (int i = 0; i <= w; ++i) frames[i] = static_cast<uintptr_t>(w * 1000 + i);
      for (int k = 0; k < kEach; ++k) {
        if (ring.Push(frames, w + 1)) accepted.fetch_add(1);
      }
      done.fetch_add(1);
    });
  }
  uint64_t read = 0;
  bool torn = false;
  // The depth tells the writer: depth 3 means w = 2, so frame 1 must be 2001. Only the reading
  // thread runs this, so plain variables do.
  auto check = [&](const uintptr_t* frames, int depth) {
    int w = depth - 1;
    for (int i = 0; i < depth; ++i) torn |= frames[i] != static_cast<uintptr_t>(w * 1000 + i);
    ++read;
  };
  while (done.load() < kWriters) ring.Drain(check);
  for (auto& t : writers) t.join();
  // Picks up what was pushed after the loop's last drain.
  ring.Drain(check);
  EXPECT_FALSE(torn);
  EXPECT_EQ(read, accepted.load());
  EXPECT_EQ(read + ring.Dropped(), uint64_t{kWriters} * kEach);
  EXPECT_GT(read, 0u);
}

TEST(SampleRingTest, DropsWhenFullAndCutsDeepStacks) {
  SampleRing ring(2);
  uintptr_t deep[SampleRing::kMaxDepth + 10] = {};
  // A stack that is too deep is cut to kMaxDepth, not refused; only the third push meets a full
  // ring.
  EXPECT_TRUE(ring.Push(deep, SampleRing::kMaxDepth + 10));
  EXPECT_TRUE(ring.Push(deep, 1));
  EXPECT_FALSE(ring.Push(deep, 1));
  EXPECT_EQ(ring.Dropped(), 1u);
  std::vector<int> depths;
  EXPECT_EQ(ring.Drain([&](const uintptr_t*, int d) { depths.push_back(d); }), 2u);
  EXPECT_EQ(depths, (std::vector<int>{SampleRing::kMaxDepth, 1}));
  EXPECT_TRUE(ring.Push(deep, 1));
}

}  // namespace
}  // namespace plx::prof
