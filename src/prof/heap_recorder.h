// The "heap" recorder: sampled C++ allocations by call stack, allocated and live.
//
// While it runs, every thread samples its allocations through the global operator
// new/delete (heap_hooks.cc, linked wherever this recorder is): on average one sample per
// kHeapSampleBytes allocated, the distance to the next sample drawn per thread from an
// exponential distribution, so that every byte has the same chance. A sample keeps the
// allocating stack and size until the block is freed. Collect gives alloc_objects/count,
// alloc_space/bytes (everything sampled since Start) and inuse_objects/count,
// inuse_space/bytes (sampled blocks not yet freed), each scaled up by the chance that a
// block of that stack's average size is sampled, 1 - exp(-size/kHeapSampleBytes).
// Stop forgets all samples. malloc/free called directly (C libraries) are not seen.
//
// When no recorder runs, each operator new/delete costs one relaxed atomic load on top of
// the C allocator. Sanitizer builds keep the sanitizer's own allocator: the operators are
// not replaced there and Start fails with kHeapUnavailable.
//
// One recorder runs at a time per process (Start fails with kHeapInUse otherwise).
// Threads: Start, Collect and Stop from one thread; the hooks run on every thread.
#pragma once

#include <cstdint>
#include <memory>

#include "core/clock.h"
#include "prof/raw_profile.h"

namespace plx::prof {

inline constexpr int64_t kHeapSampleBytes = 4096;
inline constexpr char kHeapInUse[] = "heap profiling is already running";
inline constexpr char kHeapUnavailable[] = "heap profiling is not available in this build";

std::unique_ptr<Recorder> MakeHeapRecorder(core::Clock& clock = core::SystemClock(),
                                           int64_t sampleBytes = kHeapSampleBytes);

// Whether this build replaces the allocation operators (false in sanitizer builds).
bool HeapHooksAvailable();

}  // namespace plx::prof
