#include "core/thread_random.h"

#include <time.h>

#include <atomic>

namespace plx::core {

namespace {

// Constant-initialised, so that reaching it costs no per-thread set-up call; 0 means
// not seeded yet (the generator never produces 0 from a non-zero state).
constinit thread_local uint64_t tState = 0;

uint64_t NewSeed() {
  static std::atomic<uint64_t> counter{0};
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t z = counter.fetch_add(0x9E3779B97F4A7C15ULL, std::memory_order_relaxed) ^
               static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 32) ^
               reinterpret_cast<uintptr_t>(&tState);
  // Mixed so that nearby inputs give unrelated states.
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return (z ^ (z >> 31)) | 1;
}

}  // namespace

uint64_t ThreadRandom() {
  if (tState == 0) tState = NewSeed();
  // xorshift64*
  tState ^= tState >> 12;
  tState ^= tState << 25;
  tState ^= tState >> 27;
  return tState * 0x2545F4914F6CDD1DULL;
}

}  // namespace plx::core
