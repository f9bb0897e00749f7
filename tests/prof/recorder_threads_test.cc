/*
 * Runs the heap and CPU recorders while other threads allocate or compute, so that samples are
 * taken during Collect. Each test starts a recorder and its threads, collects repeatedly, joins,
 * collects once more, and adds up the samples that pass through the worker function. The two
 * workers stand outside the unnamed namespace because their names are looked up among exported
 * symbols.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "prof/cpu_recorder.h"
#include "prof/heap_recorder.h"
#include "prof/symbols.h"

namespace plx::prof::testing {

// Each round puts a new block of 16 to 8207 bytes into one of 64 slots and so frees the block that
// was there. Whatever is left is freed on return.
PLX_KEEP_FRAME void ChurnForTest(int rounds, unsigned seed) {
  std::vector<std::vector<char>> keep(64);
  for (int i = 0; i < rounds; ++i) {
    seed = seed * 1103515245u + 12345u;
    keep[seed % keep.size()] = std::vector<char>(16 + (seed >> 8) % 8192);
  }
}

PLX_KEEP_FRAME void SpinThreadForTest(const std::atomic<bool>& stop) {
  // Volatile, so that the arithmetic isn't optimized away.
  volatile double x = 1;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 10000; ++i) x = x * 1.0000001 + 0.000001;
  }
}

namespace {

TEST(RecorderThreadsTest, HeapSamplesFromManyThreadsWhileCollecting) {
  if (!HeapHooksAvailable()) GTEST_SKIP() << "the sanitizer owns the allocator";
  auto r = MakeHeapRecorder();
  ASSERT_TRUE(r->Start().ok());
  std::vector<std::thread> threads;
  // Seeds 1 to 4 give each thread its own sequence of sizes and slots.
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back([t] { ChurnForTest(20000, t + 1); });
  int collects = 0;
  for (; collects < 20; ++collects) ASSERT_TRUE(r->Collect().ok());
  for (auto& t : threads) t.join();
  // Taken after the joins, when all blocks are freed, and before Stop: the value at index 3 must
  // be back at zero while index 1 keeps its total.
  auto p = r->Collect();
  r->Stop();
  ASSERT_TRUE(p.ok());
  // Everything the threads allocated is freed when they finish.
  EXPECT_GT(SumThrough(p.value(), "ChurnForTest", 1), 0);
  EXPECT_EQ(SumThrough(p.value(), "ChurnForTest", 3), 0);
}

TEST(RecorderThreadsTest, CpuSamplesBusyThreadsWhileCollecting) {
  auto r = MakeCpuRecorder();
  ASSERT_TRUE(r->Start().ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { SpinThreadForTest(stop); });
  int64_t seen = 0;
  timespec start{}, now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  // Measures processor time of the whole process, not wall time, so a busy machine makes the loop
  // longer but doesn't cut the samples expected. One second at 100 Hz is about 100 samples; 30 are
  // required.
  do {
    auto p = r->Collect();
    ASSERT_TRUE(p.ok());
    seen += SumThrough(p.value(), "SpinThreadForTest", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 1000000000L);
  // The spinning threads end only on this flag, so it must be set before the joins.
  stop = true;
  for (auto& t : threads) t.join();
  auto p = r->Collect();
  r->Stop();
  ASSERT_TRUE(p.ok());
  seen += SumThrough(p.value(), "SpinThreadForTest", 0);
  // A second of processor time at 100 Hz; most of it spent spinning.
  EXPECT_GE(seen, 30);
}

}  // namespace
}  // namespace plx::prof::testing
