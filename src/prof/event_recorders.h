// Recorders of waiting: "block" (waits in channel send, receive and select, through the
// channels' blocking hook) and "mutex" (contended locks of our Mutex, through its contention
// hook). Both profiles have the values contentions/count and delay/nanoseconds, summed by
// the stack at the wait since Start; Stop removes the hook and forgets what was recorded.
//
// Sampling keeps the hooks cheap: a blocking wait is recorded with probability waited/10ns
// (so every wait of 10 ns or more), a contention event one time in ten, counted ten times
// over so that the totals estimate all events. The hooks take no lock of ours before the
// stack is captured, and only a plain standard mutex after (the contention hook runs with
// the contended Mutex held). One recorder of each type at a time per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "prof/raw_profile.h"

namespace plx::prof {

inline constexpr std::chrono::nanoseconds kBlockRate{10};
inline constexpr int64_t kMutexFraction = 10;

// The sampling decisions, given a uniformly random 64-bit number: whether to record a
// blocking wait of `waited`, and whether to record a contention event.
bool SampleBlockingWait(std::chrono::nanoseconds waited, uint64_t random);
bool SampleContention(uint64_t random);

std::unique_ptr<Recorder> NewBlockRecorder();
std::unique_ptr<Recorder> NewMutexRecorder();

}  // namespace plx::prof
