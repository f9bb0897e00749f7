/*
 * Starts POSIX threads with a chosen stack size and wraps them in move-only handles. Both start
 * functions note the start, then hand the body to one shared routine and turn its error number
 * into a returned or a thrown error. A joinable handle must be joined, detached or moved from
 * before it is destroyed or assigned over, or the process ends.
 */
#include "core/thread_start.h"

#include <atomic>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "core/errno_text.h"

namespace plx::core {
namespace {

std::atomic<ThreadStartHook> gThreadStartHook{nullptr};

// The new thread's entry: owns the body from here on.
extern "C" void* RunBody(void* arg) {
  // Adopted before the call, so the body and whatever it captured are freed on this thread once it
  // returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    // Nothing catches it further up: the same end as an exception leaving a std::thread.
    std::terminate();
  }
  return nullptr;
}

// Starts the thread; the system's error number, or 0.
int Create(std::function<void()> body, ThreadOptions options, pthread_t& handle) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return rc;
  int rc = ::pthread_attr_setstacksize(&attr, options.stackBytes);
  if (rc == 0) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // The body lives on the heap because the new thread may outlast this call. If the start is
    // refused, `owned` still holds the body and frees it.
    rc = ::pthread_create(&handle, &attr, &RunBody, owned.get());
    if (rc == 0) (void)owned.release();  // the thread owns it now
  }
  ::pthread_attr_destroy(&attr);
  return rc;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (joinable_) std::terminate();
    handle_ = other.handle_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable_) std::terminate();
}

void Thread::join() {
  if (!joinable_) throw ProgrammingError("join of a thread that is not joinable");
  // Cleared before the wait, so that when the throw below unwinds the handle, its destructor does
  // not end the process.
  joinable_ = false;
  if (int rc = ::pthread_join(handle_, nullptr); rc != 0) {
    throw ProgrammingError("join thread: " + ErrnoText(rc));
  }
}

void Thread::detach() {
  if (!joinable_) throw ProgrammingError("detach of a thread that is not joinable");
  joinable_ = false;
  ::pthread_detach(handle_);
}

Result<Thread> StartThread(std::function<void()> body, ThreadOptions options) {
  NoteThreadStart();
  pthread_t handle;
  if (int rc = Create(std::move(body), options, handle); rc != 0) {
    return Error("start thread: " + ErrnoText(rc));
  }
  return Thread(handle);
}

Thread NewThread(std::function<void()> body, ThreadOptions options) {
  NoteThreadStart();
  pthread_t handle;
  if (int rc = Create(std::move(body), options, handle); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "start thread");
  }
  return Thread(handle);
}

void SetThreadStartHook(ThreadStartHook hook) {
  gThreadStartHook.store(hook, std::memory_order_release);
}

// Kept out of line so that the return address lies in the function that called this one; inlined,
// it would name a frame further up.
__attribute__((noinline)) void NoteThreadStart() {
  ThreadStartHook hook = gThreadStartHook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
}

}  // namespace plx::core
