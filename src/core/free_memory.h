// ReleaseFreeMemory: hands the allocator's free pages back to the system.
//
// The agent allocates in bursts once a minute (the snapshot, series, payloads), on
// several threads and so in several allocator arenas. Each arena keeps the free memory
// of its largest burst, and a live block near an arena's end keeps the allocator from
// shrinking it, so the resident size creeps up minute after minute while the live heap
// stays flat. Calling this after each burst keeps the resident size at the live heap plus
// one burst.
//
// Threads: safe from any thread; it briefly takes each arena's lock, so call it off the
// paths that must not wait (the listeners). A no-op where the allocator has no such call.
#pragma once

#include "core/chan.h"
#include "core/thread_start.h"

namespace plx::core {

void ReleaseFreeMemory();

// FreeMemoryReleaser: ReleaseFreeMemory on a thread of its own, at the priority of the
// thread that creates it, for callers that run below it. The release holds each arena's
// lock while it works through that arena: run at a low priority on a busy core, it is
// preempted holding one, and every thread that allocates there (the accumulation loop
// among them) waits as long as it does, a quarter of a second on a million keys.
// Threads: Release may be called from any thread, one call at a time; it returns when
// the release is done. The destructor joins the thread. Without a thread of its own (the
// system had none left) Release works on the calling thread.
class FreeMemoryReleaser {
 public:
  FreeMemoryReleaser();
  ~FreeMemoryReleaser();
  FreeMemoryReleaser(const FreeMemoryReleaser&) = delete;
  FreeMemoryReleaser& operator=(const FreeMemoryReleaser&) = delete;

  void Release();

 private:
  Chan<Unit> jobs_{0};
  Chan<Unit> done_{0};
  Thread thread_;
};

// Keeps large blocks (payloads, matrices, long vectors) out of the arenas for good: each
// gets pages of its own that go back to the system when it is freed. By default the
// allocator raises that limit after freeing such a block, and later large blocks then
// land in the arenas, where they scatter free space the next burst cannot always reuse.
// Call it once at start, before the threads that allocate are running.
void KeepLargeBlocksOutOfArenas();

// The allocator gives each thread that starts allocating an arena of its own until it has
// eight per processor, and each arena but the first reserves 64 MiB of address space: a
// few dozen threads that allocate now and then cost a gigabyte of it, and a host limit on
// address space ends the agent. Two arenas keep the two threads that allocate at once
// apart (the per-thread caches take most small blocks without any lock), and reserve 64 MiB
// in all. Call it once at start, before any thread runs.
inline constexpr int kMaxArenas = 2;
void LimitArenas(int arenas = kMaxArenas);

}  // namespace plx::core
