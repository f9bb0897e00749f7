#include "core/free_memory.h"

#include <pthread.h>

#include <cstdlib>  // defines __GLIBC__ on the systems that have it

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/thread_start.h"

namespace plx::core {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  // 0: keep no slack at the top of the heap; every whole free page inside an arena goes
  // back as well.
  ::malloc_trim(0);
#endif
}

FreeMemoryReleaser::FreeMemoryReleaser() {
  Result<Thread> thread = StartThread(
      [this] {
        // Named for per-thread figures (top -H, /proc); the system keeps 15 bytes.
        ::pthread_setname_np(::pthread_self(), "free-memory");
        while (jobs_.Recv()) {
          ReleaseFreeMemory();
          done_.Send(Unit{});
        }
      },
      {kSmallStackBytes});
  if (thread.ok()) thread_ = std::move(thread).value();
}

FreeMemoryReleaser::~FreeMemoryReleaser() {
  jobs_.Close();
  if (thread_.joinable()) thread_.join();
}

void FreeMemoryReleaser::Release() {
  if (!thread_.joinable()) {
    ReleaseFreeMemory();
    return;
  }
  jobs_.Send(Unit{});
  done_.Recv();
}

void KeepLargeBlocksOutOfArenas() {
#if defined(__GLIBC__)
  // The allocator's own starting limit; setting it at all stops it from moving.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void LimitArenas(int arenas) {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

}  // namespace plx::core
