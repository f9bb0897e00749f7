// Recorders of threads: "thread", the stacks of all current threads at Collect (gathered
// with the process's stack signal; a thread that does not answer in time is left out), and
// "threadcreate", the stacks that started threads through core::NewThread or
// core::NoteThreadStart since RecordThreadStarts was called (duplicates counted). Both have
// one value, <type>/count, and need no set-up of their own. Threads: RecordThreadStarts is
// safe from any thread; recorders as Recorder.
#pragma once

#include <memory>

#include "prof/raw_profile.h"

namespace plx::prof {

// From now on, every noted thread start records the starting stack (one stack capture;
// thread starts are rare). The process calls it first thing, so that "threadcreate" covers
// every thread.
void RecordThreadStarts();

std::unique_ptr<Recorder> NewThreadRecorder();
std::unique_ptr<Recorder> NewThreadCreateRecorder();

}  // namespace plx::prof
