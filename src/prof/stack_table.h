// Counts of events by call stack, for the event profiles ("block", "mutex",
// "threadcreate"): each stack keeps a number of events and a total value (the time spent
// waiting; unused for thread creation).
//
// Add is called from inside the instrumented primitives: it captures the caller's stack
// with no lock of ours held and then takes a plain standard mutex, never our own Mutex
// wrapper, whose contention hook could call back in here. Threads: safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "prof/raw_profile.h"

namespace plx::prof {

inline constexpr int kMaxStackDepth = 64;

class StackTable {
 public:
  // Records `count` events worth `value` at the calling stack, leaving out the innermost
  // `skip` frames (the instrumentation itself).
  void Add(int skip, int64_t count, int64_t value);
  // Every stack with its totals, as {count, value}, or {count} when `withValue` is false.
  std::vector<RawSample> Samples(bool withValue) const;
  void Clear();

 private:
  struct Totals {
    int64_t count = 0;
    int64_t value = 0;
  };
  mutable std::mutex mu_;  // see the header comment
  absl::flat_hash_map<std::vector<uintptr_t>, Totals> table_;
};

// The calling thread's stack in the raw profile's form, without the innermost `skip`
// frames; every entry found by unwinding is a return address, so the first kept one is
// moved back into its call instruction as the raw form expects.
std::vector<uintptr_t> CallerStack(int skip);

// Placed after the last call of a function whose frame a stack count skips: a tail call
// would replace that frame, and the caller's frame would be skipped instead.
inline void NoTailCall() {
  asm volatile("" ::: "memory");
}

// Loads the unwinder outside any hook or lock, so that its first use does not load a
// library from inside an instrumented primitive.
void WarmUnwinder();

}  // namespace plx::prof
