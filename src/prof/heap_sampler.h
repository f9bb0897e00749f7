// Between the allocation operators (heap_hooks.cc) and the heap recorder: the switch the
// operators read and the slow paths they call while it is on. Internal to src/prof.
#pragma once

#include <atomic>
#include <cstddef>

namespace plx::prof::heap_internal {

// On while a heap recorder runs; the operators load it relaxed on every call.
extern std::atomic<bool> gSampling;

// Slow paths, only while gSampling is on. OnAllocate after the block exists, OnFree
// before it is released (so that its address cannot be reused and sampled meanwhile).
void OnAllocate(void* p, size_t size);
void OnFree(void* p);

// Defined by heap_hooks.cc: whether the operators are replaced in this build.
extern const bool kHooksReplaced;

}  // namespace plx::prof::heap_internal
