// RunAgent: the start-up from the process lock on, once the options are read and applied.
// It takes the lock (or leaves it to a supervisor), logs the start line, reports the
// configuration and checks in, opens the listeners, builds the context and starts the
// pipeline, then hands the main task to the signal handler, which ends the process.
//
// Exits it causes: 5 with "another instance appears to be running" on standard error when
// the lock is held elsewhere; 1 with a fatal line when a listener cannot be opened or none
// is configured. Threads: the main task, once.
#pragma once

#include "agent/startup.h"

namespace plx::agent {

[[noreturn]] void RunAgent(Startup& startup);

}  // namespace plx::agent
