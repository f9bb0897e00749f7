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

namespace plx::core {

void ReleaseFreeMemory();

// Keeps large blocks (payloads, matrices, long vectors) out of the arenas for good: each
// gets pages of its own that go back to the system when it is freed. By default the
// allocator raises that limit after freeing such a block, and later large blocks then
// land in the arenas, where they scatter free space the next burst cannot always reuse.
// Call it once at start, before the threads that allocate are running.
void KeepLargeBlocksOutOfArenas();

}  // namespace plx::core
