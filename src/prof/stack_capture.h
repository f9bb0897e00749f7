// Call-stack capture for the recorders: program addresses, innermost first, into a
// caller-supplied array. Both functions are async-signal-safe on this platform: they use
// the compiler runtime's table-driven unwinder, whose object lookup is lock-free (it asks
// the dynamic loader's lock-free object finder) and which never allocates. Call
// WarmUpStackCapture once outside any signal handler before relying on that, so that
// every lazily bound symbol on the path is resolved.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plx::prof {

void WarmUpStackCapture();

// The calling thread's stack without the innermost `skip` frames (frame 0 is the caller
// of CaptureStack). Returns the number of addresses written, at most `max`.
int CaptureStack(uintptr_t* out, int max, int skip);

// From inside a signal handler: the interrupted thread's stack starting at `pc`, the
// instruction the signal interrupted, so that the handler's own frames are left out.
// When the unwinder cannot step through the signal frame, the stack is `pc` alone.
int CaptureInterruptedStack(uintptr_t* out, int max, uintptr_t pc);

// The interrupted instruction's address from a signal handler's context argument; 0 when
// this platform is not supported.
uintptr_t InterruptedPc(const void* ucontext);

}  // namespace plx::prof
