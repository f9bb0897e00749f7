/*
 * Hands stacks from many writers to one reader through slots that go from empty to writing to
 * full, and back to empty once drained.
 */
#include "prof/sample_ring.h"

#include "core/error.h"

namespace plx::prof {

SampleRing::SampleRing(size_t slots) : count_(slots), slots_(new Slot[slots]) {
  // Push takes the slot index modulo the count, so zero slots would divide by zero.
  if (slots == 0) throw core::ProgrammingError("SampleRing needs at least one slot");
}

bool SampleRing::Push(const uintptr_t* frames, int depth) {
  Slot& s = slots_[next_.fetch_add(1, std::memory_order_relaxed) % count_];
  uint32_t expected = kEmpty;
  // Acquire pairs with the release in Drain that empties the slot, so the reader is done with the
  // frames before they are overwritten.
  if (!s.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (depth > kMaxDepth) depth = kMaxDepth;
  if (depth < 0) depth = 0;
  for (int i = 0; i < depth; ++i) s.frames[i] = frames[i];
  s.depth = depth;
  // Release publishes depth and frames together with the full state that Drain loads with acquire.
  s.state.store(kFull, std::memory_order_release);
  return true;
}

}  // namespace plx::prof
