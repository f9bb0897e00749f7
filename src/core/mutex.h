// Mutex, MutexLock and CondVar: the lock of every shared object in the agent. A thin
// layer over the standard mutex that clang's thread-safety analysis understands
// (members say PLX_GUARDED_BY(mu_), functions PLX_REQUIRES(mu_)), and the one place
// where waiting for a lock can be observed (the contention hook below).
//
// Threads: as the standard mutex. A CondVar may be used with different mutexes, one at a
// time, like std::condition_variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.h"

namespace plx::core {

class PLX_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() PLX_ACQUIRE() {
    if (!m_.try_lock()) LockSlow();
  }
  void unlock() PLX_RELEASE() { m_.unlock(); }
  bool try_lock() PLX_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis that the caller holds the lock (checked by nothing at run time).
  void AssertHeld() const PLX_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  void LockSlow();  // a contended lock: waits, and reports the wait to the hook

  std::mutex m_;
};

// Holds a Mutex for the life of the scope.
class PLX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) PLX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() PLX_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable over Mutex. Every wait requires the mutex held; it is released
// while waiting and held again on return. Spurious wake-ups happen: wait in a loop.
class CondVar {
 public:
  void Wait(Mutex& mu) PLX_REQUIRES(mu);
  // Returns false when `deadline` passed without a notification.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) PLX_REQUIRES(mu);
  bool WaitFor(Mutex& mu, std::chrono::nanoseconds d) PLX_REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d);
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Contention hook: when set, every lock that had to wait reports how long it waited
// (measured on the monotonic clock) and the mutex. The hook runs on the waiting thread
// with the mutex held; it must not take `mu` again. Set it before the threads that lock
// start, or accept that a lock in flight may miss it. Null (the default) costs one
// relaxed load on the contended path only.
using ContentionHook = void (*)(const Mutex* mu, std::chrono::nanoseconds waited);
void SetContentionHook(ContentionHook hook);

}  // namespace plx::core
