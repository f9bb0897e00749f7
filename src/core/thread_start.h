// Where threads come from. Code that starts a thread does so through NewThread, or calls
// NoteThreadStart on the starting thread just before; a profiler that wants the starting stacks
// installs a hook once, early (SetThreadStartHook). Without a hook the call costs one relaxed load.
// The hook receives NoteThreadStart's return address, so it can leave NoteThreadStart's own frame
// out.
//
// Threads: both are safe from any thread; the hook runs on the starting thread and must be
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <thread>
#include <utility>

namespace plx::core {

using ThreadStartHook = void (*)(uintptr_t from);

// nullptr removes the hook.
void SetThreadStartHook(ThreadStartHook hook);

// Called just before a thread is started.
void NoteThreadStart();

// std::thread(body), noted first.
template <class F>
std::thread NewThread(F&& body) {
  NoteThreadStart();
  return std::thread(std::forward<F>(body));
}

}  // namespace plx::core
