// LowerThreadPriority: makes the calling thread yield the core to the others of the
// process when both want it, for background work that must not hold up input (cutting a
// minute of a million keys while the listeners take datagrams).
//
// It raises the thread's nice value by `steps` (up to the system's 19), which takes no
// privilege and cannot be undone without one, so call it only on a thread that does
// nothing else. Advice only: a failure changes nothing and is not reported. Where a nice
// value belongs to the whole process rather than to one thread (outside Linux) it does
// nothing.
// Threads: affects only the calling thread.
#pragma once

namespace plx::core {

// How far background work runs below the threads that take input: at nice 10 a thread
// gets about a tenth of what a thread at the default priority gets of a core both want.
inline constexpr int kBackgroundNiceSteps = 10;

void LowerThreadPriority(int steps);

// The calling thread's nice value (0 where it has none of its own).
int ThreadNiceValue();

}  // namespace plx::core
