/*
 * Holds the waiting paths of the mutex and condition variable, and the process-wide contention
 * hook. LockSlow loads the hook once, so the null test and the later call use the same pointer.
 */
#include "core/mutex.h"

#include <atomic>

namespace plx::core {
namespace {
std::atomic<ContentionHook> gHook{nullptr};
}  // namespace

void SetContentionHook(ContentionHook hook) {
  gHook.store(hook, std::memory_order_release);
}

void Mutex::LockSlow() {
  ContentionHook hook = gHook.load(std::memory_order_relaxed);
  if (hook == nullptr) {
    m_.lock();
    return;
  }
  auto start = std::chrono::steady_clock::now();
  m_.lock();
  hook(this, std::chrono::steady_clock::now() - start);
}

void CondVar::Wait(Mutex& mu) {
  // Adopts the lock the caller already holds; without the release() below, lk's destructor would
  // unlock it on return.
  std::unique_lock<std::mutex> lk(mu.m_, std::adopt_lock);
  cv_.wait(lk);
  lk.release();
}

bool CondVar::WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(mu.m_, std::adopt_lock);
  bool notified = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
  lk.release();
  return notified;
}

}  // namespace plx::core
