// A fixed set of stack slots filled from signal handlers and emptied by one reader.
//
// Push is async-signal-safe and lock-free: it claims a slot with one atomic exchange,
// copies the frames and publishes the slot; it never allocates or waits. When the slot it
// lands on is still full (the reader is behind) the stack is dropped and counted. Any
// number of threads (and nested handlers) may Push at once; Drain is for one reader at a
// time. All memory is allocated by the constructor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace plx::prof {

class SampleRing {
 public:
  static constexpr int kMaxDepth = 64;

  explicit SampleRing(size_t slots);

  // Copies up to kMaxDepth frames; false when the stack was dropped.
  bool Push(const uintptr_t* frames, int depth);

  // Calls fn(const uintptr_t* frames, int depth) for every published stack and frees its
  // slot. Returns how many it passed on.
  template <class Fn>
  size_t Drain(Fn&& fn) {
    size_t n = 0;
    for (size_t i = 0; i < count_; ++i) {
      Slot& s = slots_[i];
      if (s.state.load(std::memory_order_acquire) != kFull) continue;
      fn(static_cast<const uintptr_t*>(s.frames), s.depth);
      s.state.store(kEmpty, std::memory_order_release);
      ++n;
    }
    return n;
  }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  enum State : uint32_t { kEmpty = 0, kWriting = 1, kFull = 2 };
  struct Slot {
    std::atomic<uint32_t> state{kEmpty};
    int depth = 0;
    uintptr_t frames[kMaxDepth];
  };
  static_assert(std::atomic<uint32_t>::is_always_lock_free);
  static_assert(std::atomic<uint64_t>::is_always_lock_free);

  size_t count_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace plx::prof
