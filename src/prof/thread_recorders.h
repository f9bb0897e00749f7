// Recorders of threads: "thread", the stacks of all current threads at Collect (gathered
// with the process's stack signal; a thread that does not answer in time is left out), and
// "threadcreate", the stacks that created threads, as recorded by NoteThreadCreation since
// the process started (duplicates counted). Both have one value, <type>/count, and need no
// set-up. Threads: NoteThreadCreation is safe from any thread; recorders as Recorder.
#pragma once

#include <memory>

#include "prof/raw_profile.h"

namespace plx::prof {

// Called where the agent starts a thread, by the starting thread: records its stack.
// Costs one stack capture; thread starts are rare.
void NoteThreadCreation();

std::unique_ptr<Recorder> NewThreadRecorder();
std::unique_ptr<Recorder> NewThreadCreateRecorder();

}  // namespace plx::prof
