/*
 * Checks a heap recorder by allocating known amounts in functions whose names can be found in the
 * samples, then comparing the estimated bytes and objects with the real ones. Sampling makes the
 * figures approximate, so they are held to ranges, while values that come from the same samples
 * must agree exactly. One recorder can run at a time, so each test stops its own before it ends.
 * Where a sanitizer owns the allocator, only the test for the refusal message runs.
 */
#include "prof/heap_recorder.h"

#include <gtest/gtest.h>

#include <vector>

#include "prof/symbols.h"

namespace plx::prof::testing {

// Exported and kept as frames of their own, so that the test finds them by name. Each allocates
// `n` blocks of `size` bytes into `out`.
PLX_KEEP_FRAME void AllocateKiBlocksForTest(std::vector<char*>& out, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(new char[1024]);
  asm volatile("" ::: "memory");
}

// Each block is freed before the next is made, so these calls add to the allocated totals and
// leave nothing live.
PLX_KEEP_FRAME void AllocateSizedForTest(size_t size, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char* p = new char[size];
    asm volatile("" : : "r"(p) : "memory");  // the allocation must happen
    delete[] p;
  }
}

namespace {

// Positions in a sample's values, which must follow the order of the profile's sampleTypes.
constexpr size_t kAllocObjects = 0, kAllocSpace = 1, kInuseObjects = 2, kInuseSpace = 3;

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and the test would run on.
#define SKIP_WITHOUT_HOOKS() \
  if (!HeapHooksAvailable()) GTEST_SKIP() << "the sanitizer owns the allocator"

TEST(HeapRecorderTest, AccountsAFunctionsAllocationsUntilFreed) {
  SKIP_WITHOUT_HOOKS();
  constexpr size_t kBlocks = 4096;
  constexpr int64_t kBytes = kBlocks * 1024;
  std::vector<char*> blocks;
  // Keeps the vector from growing inside the measured function, where its own buffers would be
  // counted too.
  blocks.reserve(kBlocks);
  auto r = MakeHeapRecorder();
  ASSERT_TRUE(r->Start().ok());
  AllocateKiBlocksForTest(blocks, kBlocks);
  auto live = r->Collect();
  for (char* b : blocks) delete[] b;
  auto freed = r->Collect();
  r->Stop();
  ASSERT_TRUE(live.ok() && freed.ok());

  ASSERT_EQ(live->sampleTypes.size(), 4u);
  EXPECT_EQ(live->sampleTypes[kInuseSpace].type, "inuse_space");
  EXPECT_EQ(live->period, 4096);
  const char* fn = "AllocateKiBlocksForTest";
  int64_t allocated = SumThrough(live.value(), fn, kAllocSpace);
  EXPECT_GE(allocated, kBytes / 2);
  EXPECT_LE(allocated, kBytes * 2);
  EXPECT_EQ(SumThrough(live.value(), fn, kInuseSpace), allocated);
  int64_t objects = SumThrough(live.value(), fn, kAllocObjects);
  EXPECT_GE(objects, static_cast<int64_t>(kBlocks / 2));
  EXPECT_LE(objects, static_cast<int64_t>(kBlocks * 2));
  for (const RawSample& s : live->samples) {
    if (!StackHas(s, fn)) continue;
    // The innermost frame has to be the allocation operator itself, with no frame of the
    // recorder's hook below it.
    EXPECT_NE(FrameFunction(s, 0).find("operator new"), std::string::npos) << FrameFunction(s, 0);
  }

  // Unlike the CPU recorder, Collect starts no new interval here: the allocated total stays as it
  // was after the frees, and only the live figures drop to zero.
  EXPECT_EQ(SumThrough(freed.value(), fn, kAllocSpace), allocated);
  EXPECT_EQ(SumThrough(freed.value(), fn, kInuseSpace), 0);
  EXPECT_EQ(SumThrough(freed.value(), fn, kInuseObjects), 0);
}

TEST(HeapRecorderTest, ScalesSamplesUpToWhatWasAllocated) {
  SKIP_WITHOUT_HOOKS();
  struct Case {
    size_t size;
    size_t count;
  };
  // Small blocks are rarely sampled and scaled up a lot; large ones nearly always.
  for (const Case& c : {Case{16, 400000}, Case{3000, 5000}, Case{65536, 200}}) {
    SCOPED_TRACE(c.size);
    auto r = MakeHeapRecorder();
    ASSERT_TRUE(r->Start().ok());
    AllocateSizedForTest(c.size, c.count);
    auto p = r->Collect();
    r->Stop();
    ASSERT_TRUE(p.ok());
    // For 400000 blocks of 16 bytes this is 6,400,000, so an estimate between 5,120,000 and
    // 8,000,000 passes.
    const double want = static_cast<double>(c.size * c.count);
    const double got =
        static_cast<double>(SumThrough(p.value(), "AllocateSizedForTest", kAllocSpace));
    EXPECT_GT(got, want * 0.8);
    EXPECT_LT(got, want * 1.25);
    EXPECT_EQ(SumThrough(p.value(), "AllocateSizedForTest", kInuseSpace), 0);
  }
}

TEST(HeapRecorderTest, OneRecorderAtATimeAndStopForgets) {
  SKIP_WITHOUT_HOOKS();
  auto a = MakeHeapRecorder();
  auto b = MakeHeapRecorder();
  ASSERT_TRUE(a->Start().ok());
  EXPECT_EQ(a->Start().message(), kHeapInUse);
  EXPECT_EQ(b->Start().message(), kHeapInUse);
  AllocateSizedForTest(1024, 1000);
  a->Stop();
  ASSERT_TRUE(b->Start().ok());
  auto p = b->Collect();
  b->Stop();
  ASSERT_TRUE(p.ok());
  // The 1000 blocks were allocated while the first recorder ran, so any bytes found here would
  // have outlived its Stop.
  EXPECT_EQ(SumThrough(p.value(), "AllocateSizedForTest", kAllocSpace), 0);
}

TEST(HeapRecorderTest, SanitizerBuildsSayItIsUnavailable) {
  if (HeapHooksAvailable()) GTEST_SKIP() << "the operators are replaced in this build";
  EXPECT_EQ(MakeHeapRecorder()->Start().message(), kHeapUnavailable);
}

}  // namespace
}  // namespace plx::prof::testing
