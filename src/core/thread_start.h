// Where threads come from. Every thread of the program starts here, through POSIX thread
// attributes, so that each gets a stack of the size it needs rather than the system's
// default (8 MiB of address space each, for threads that touch a few dozen KiB), and so
// that a start the system refuses comes back as an error value.
//
// StartThread returns the error; code that runs once the agent is up uses it and goes on
// without the thread (refuses that request, works on the calling thread). NewThread
// throws std::system_error instead, for start-up, where a missing task is fatal.
// Both note the start first (NoteThreadStart), so a profiler that installs a hook once,
// early (SetThreadStartHook), sees every start; without a hook that costs one relaxed load.
//
// Threads: all functions are safe from any thread; the hook runs on the starting thread.
// A Thread is used by one thread at a time, like std::thread: join or detach it before it
// is destroyed (destroying a joinable one ends the process).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/error.h"
#include "core/sanitizer.h"

namespace plx::core {

// Sanitizer builds keep redzones around locals and run their own runtime on each thread's
// stack: the same work needs several times the room.
inline constexpr size_t kStackScale = kSanitizerAllocator ? 4 : 1;
// For threads that do real work: HTTP requests (TLS), compression, decoding, snapshots,
// logging stack traces. Measured in a release build under steady input (three listeners,
// minutes cut, packed and posted, a status request), the deepest thread stack touched
// 20 KiB (the sender, the check-in loop); TLS handshakes and stack traces take more, so
// the margin is wide.
inline constexpr size_t kTaskStackBytes = size_t{1024} * 1024 * kStackScale;
// For threads that only wait, read a socket and hand on what they decode, or close
// something: a served connection, a watchdog, a closer.
inline constexpr size_t kSmallStackBytes = size_t{256} * 1024 * kStackScale;

struct ThreadOptions {
  size_t stackBytes = kTaskStackBytes;
};

// A started thread of control; move-only, like std::thread.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const { return joinable_; }
  // Waits for the thread's end. Not joinable: a programming error.
  void join();
  // Lets the thread run on its own. Not joinable: a programming error.
  void detach();

 private:
  friend Result<Thread> StartThread(std::function<void()> body, ThreadOptions options);
  friend Thread NewThread(std::function<void()> body, ThreadOptions options);
  explicit Thread(pthread_t handle) : handle_(handle), joinable_(true) {}

  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread, or returns "start thread: <system message>" when the
// system refuses (no thread or no memory for its stack left). An exception escaping `body`
// ends the process, as with std::thread.
Result<Thread> StartThread(std::function<void()> body, ThreadOptions options = {});

// StartThread, with a refusal thrown as std::system_error.
Thread NewThread(std::function<void()> body, ThreadOptions options = {});

// How a component starts its threads; tests hand in one that refuses.
using ThreadStarter = std::function<Result<Thread>(std::function<void()> body, ThreadOptions)>;

using ThreadStartHook = void (*)(uintptr_t from);

// nullptr removes the hook.
void SetThreadStartHook(ThreadStartHook hook);

// Called just before a thread is started; the hook receives this call's return address, so
// it can leave NoteThreadStart's own frame out.
void NoteThreadStart();

}  // namespace plx::core
