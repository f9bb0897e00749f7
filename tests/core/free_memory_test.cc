// Giving the allocator's free pages back to the system.
#include "core/free_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/sanitizer.h"

namespace plx::core {
namespace {

// Resident bytes of this process.
size_t ResidentBytes() {
  long pages = 0;
  long resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  const int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

TEST(ReleaseFreeMemory, GivesBackWhatABurstOnAnotherThreadLeftBehind) {
  if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator is not the one tuned";
  if (ResidentBytes() == 0) GTEST_SKIP() << "no /proc/self/statm";
  constexpr size_t kBlock = 1024;
  constexpr size_t kBlocks = 64 * 1024;  // 64 MiB in blocks the allocator keeps in its arena
  std::vector<std::unique_ptr<char[]>> pinned;
  // A burst on a thread of its own, as the minute's work runs: every block is written so
  // that it is resident, and one in 64 outlives the burst, so the arena cannot simply be cut
  // back at its end.
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
    for (auto& b : blocks) {
      b = std::make_unique<char[]>(kBlock);
      std::memset(b.get(), 1, kBlock);
    }
    for (size_t i = 0; i < kBlocks; i += 64) pinned.push_back(std::move(blocks[i]));
  }).join();
  const size_t before = ResidentBytes();
  ReleaseFreeMemory();
  const size_t after = ResidentBytes();
  // About 63 MiB is free; at least half of it must have gone back.
  EXPECT_LT(after + (32u << 20), before) << "before " << before << " after " << after;
}

TEST(KeepLargeBlocksOutOfArenas, FreedLargeBlocksLeaveAtOnce) {
  if (kSanitizerAllocator) GTEST_SKIP() << "the sanitizer's allocator is not the one tuned";
  if (ResidentBytes() == 0) GTEST_SKIP() << "no /proc/self/statm";
  KeepLargeBlocksOutOfArenas();
  // Freeing one large block is what would raise the allocator's limit above the blocks below.
  {
    auto big = std::make_unique<char[]>(8u << 20);
    std::memset(big.get(), 1, 8u << 20);
  }
  constexpr size_t kBlock = 2u << 20;
  std::vector<std::unique_ptr<char[]>> blocks;
  std::vector<std::unique_ptr<char[]>> pins;  // small live blocks between the large ones
  for (int i = 0; i < 24; ++i) {
    blocks.push_back(std::make_unique<char[]>(kBlock));
    std::memset(blocks.back().get(), 1, kBlock);
    pins.push_back(std::make_unique<char[]>(64));
  }
  const size_t before = ResidentBytes();
  blocks.clear();
  const size_t after = ResidentBytes();
  // 48 MiB were freed; without a trim at least 32 MiB of it must have left.
  EXPECT_LT(after + (32u << 20), before) << "before " << before << " after " << after;
}

}  // namespace
}  // namespace plx::core
