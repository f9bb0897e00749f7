#include "core/thread_start.h"

#include <atomic>

namespace plx::core {
namespace {

std::atomic<ThreadStartHook> gThreadStartHook{nullptr};

}  // namespace

void SetThreadStartHook(ThreadStartHook hook) {
  gThreadStartHook.store(hook, std::memory_order_release);
}

__attribute__((noinline)) void NoteThreadStart() {
  ThreadStartHook hook = gThreadStartHook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

}  // namespace plx::core
