// Stack traces for failure reports. Symbol names come from the executable's dynamic symbol
// table, so frames of static functions show as addresses.
//
// CurrentStack: the calling thread's stack, one frame a line. Safe from any thread;
// allocates.
//
// AllThreadStacks: every thread of the process, each as "thread <tid> [<name>]:" and its
// frames. Other threads are asked for their stacks with the signal kStackSignal (a
// real-time signal the process uses for nothing else); a thread that does not answer
// within `wait` (it blocks that signal, or is stuck in the kernel with it masked) is listed
// with "(no answer)". One dump runs at a time. A blocking call of an interrupted thread
// may return EINTR, so this is for rare diagnostics only. Errors: the signal cannot be
// installed, or the thread list cannot be read; `out` then holds what was gathered.
//
// AllThreadFrames: the same gathering with raw frames (for profiles), one entry per thread;
// the calling thread's frames start in AllThreadFrames. An asked thread's first frame is
// the interrupted instruction, every later one a return address.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace plx::proc {

std::string CurrentStack();

// SIGRTMIN + 5; glibc keeps the first real-time signals for itself.
int StackSignal();

core::Error AllThreadStacks(std::string& out,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(500));

struct ThreadFrames {
  pid_t tid = 0;
  std::string name;
  std::vector<uintptr_t> frames;
  bool answered = false;  // false: gone, or no answer within the wait
};

core::Error AllThreadFrames(std::vector<ThreadFrames>& out,
                            std::chrono::milliseconds wait = std::chrono::milliseconds(500));

}  // namespace plx::proc
