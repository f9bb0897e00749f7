#include "prof/stack_capture.h"

#include <ucontext.h>
#include <unwind.h>

namespace plx::prof {

namespace {

// Enough for the handler's own frames (handler, signal trampoline) on top of a full stack.
constexpr int kHandlerFrames = 8;
constexpr int kScratchFrames = 128;

struct Walk {
  uintptr_t* out;
  int max;
  int skip;
  int n;
};

_Unwind_Reason_Code OnFrame(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  int beforeInsn = 0;
  uintptr_t ip = _Unwind_GetIPInfo(ctx, &beforeInsn);
  if (ip == 0) return _URC_END_OF_STACK;
  if (w->skip > 0) {
    --w->skip;
    return _URC_NO_REASON;
  }
  if (w->n >= w->max) return _URC_END_OF_STACK;
  w->out[w->n++] = ip;
  return _URC_NO_REASON;
}

// Not inlined so that "skip" counts from a known frame: this one.
[[gnu::noinline]] int Unwind(uintptr_t* out, int max, int skip) {
  Walk w{out, max, skip, 0};
  _Unwind_Backtrace(OnFrame, &w);
  return w.n;
}

}  // namespace

void WarmUpStackCapture() {
  uintptr_t frames[4];
  Unwind(frames, 4, 0);
}

int CaptureStack(uintptr_t* out, int max, int skip) {
  if (max <= 0) return 0;
  // The walk starts inside Unwind, then CaptureStack; the barrier after the call keeps
  // this frame from turning into a tail call, which would make that count wrong.
  int n = Unwind(out, max, skip + 2);
  asm volatile("" ::: "memory");
  return n;
}

int CaptureInterruptedStack(uintptr_t* out, int max, uintptr_t pc) {
  if (max <= 0) return 0;
  uintptr_t scratch[kScratchFrames];
  int limit = max + kHandlerFrames < kScratchFrames ? max + kHandlerFrames : kScratchFrames;
  int n = Unwind(scratch, limit, 0);
  for (int i = 0; i < n; ++i) {
    if (scratch[i] != pc) continue;
    int kept = 0;
    for (int j = i; j < n && kept < max; ++j) out[kept++] = scratch[j];
    return kept;
  }
  out[0] = pc;
  return 1;
}

uintptr_t InterruptedPc(const void* ucontext) {
  if (ucontext == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

}  // namespace plx::prof
