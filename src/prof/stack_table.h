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
  // Records `count` events worth `value` at the calling stack, from the frame returning to
  // `from` outwards: the instrumentation passes its own return address
  // (__builtin_return_address(0)) so that its frames are left out however the compiler
  // inlined them.
  void Add(uintptr_t from, int64_t count, int64_t value);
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

// The calling thread's stack in the raw profile's form, from the frame whose return address
// is `from` outwards (the whole stack when none is); every entry found by unwinding is a
// return address, so the first kept one is moved back into its call instruction as the raw
// form expects.
std::vector<uintptr_t> CallerStack(uintptr_t from);

// Loads the unwinder outside any hook or lock, so that its first use does not load a
// library from inside an instrumented primitive.
void WarmUnwinder();

}  // namespace plx::prof
