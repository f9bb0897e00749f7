// The "cpu" recorder: where processor time goes, sampled by the process's profiling timer.
//
// Start arms the process-wide CPU-time timer (SIGPROF, `hz` times per second of CPU
// consumed by the whole process) and installs a handler that unwinds the interrupted
// thread's stack into a preallocated lock-free ring; it allocates nothing and takes no
// lock. A reader thread of the recorder empties the ring every 100 ms and counts equal
// stacks. Collect returns what was sampled since Start or the previous Collect: values
// samples/count and cpu/nanoseconds (one period per sample), period cpu/nanoseconds.
// Stop disarms the timer and restores the previous handler and timer; a signal still
// pending at that point is discarded, never delivered to a default action.
//
// One recorder holds the timer at a time in the process: Start fails with
// kCpuTimerInUse when this or another recorder has started, or when anything else has
// armed the timer or installed a handler for its signal.
//
// Signals: the handler is installed with SA_RESTART, so calls the system restarts go on;
// calls it never restarts (poll, timed waits, sleeps) return EINTR more often while
// profiling runs, and callers must retry them. The handler saves and restores errno.
//
// Threads: Start, Collect and Stop from one thread (the profiling task); the destructor
// stops.
#pragma once

#include <memory>

#include "core/clock.h"
#include "prof/raw_profile.h"

namespace plx::prof {

inline constexpr int kDefaultCpuHz = 100;
inline constexpr char kCpuTimerInUse[] = "cpu profiling timer is already in use";

std::unique_ptr<Recorder> MakeCpuRecorder(core::Clock& clock = core::SystemClock(),
                                          int hz = kDefaultCpuHz);

}  // namespace plx::prof
