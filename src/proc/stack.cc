#include "proc/stack.h"

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "core/errno_text.h"
#include "core/mutex.h"

namespace plx::proc {

namespace {

constexpr int kMaxFrames = 64;

// backtrace_symbols gives "binary(mangled+0xoff) [0xaddr]"; shows the name readable.
std::string Demangled(std::string_view frame) {
  size_t open = frame.find('(');
  size_t plus = frame.find('+', open);
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) {
    return std::string(frame);
  }
  std::string mangled(frame.substr(open + 1, plus - open - 1));
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) {
    std::free(name);
    return std::string(frame);
  }
  std::string out = std::string(frame.substr(0, open + 1)) + name + std::string(frame.substr(plus));
  std::free(name);
  return out;
}

// Frames from `first` on, one a line.
std::string Symbolized(void* const* frames, int n, int first) {
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = first; i < n; ++i) {
    out += names != nullptr ? Demangled(names[i]) : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

pid_t ThreadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The one thread asked at a time and where its handler puts the frames. Only
// async-signal-safe work happens in the handler: atomics and backtrace (whose library is
// loaded before the handler is installed).
std::atomic<pid_t> gAsked{0};
std::atomic<int> gFrameCount{-1};
void* gFrames[kMaxFrames];

void OnStackSignal(int) {
  int saved = errno;
  pid_t self = ThreadId();
  pid_t expected = self;
  // Claiming the request (its id turns negative) tells the asker that frames are coming.
  if (gAsked.compare_exchange_strong(expected, -self)) {
    int n = ::backtrace(gFrames, kMaxFrames);
    gFrameCount.store(n);
  }
  errno = saved;
}

core::Error InstallHandler() {
  static const core::Error installed = [] {
    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder outside any signal handler
    struct sigaction sa {};
    sa.sa_handler = OnStackSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(StackSignal(), &sa, nullptr) != 0)
      return core::Error("cannot install the stack signal: " + core::ErrnoText(errno));
    return core::Error();
  }();
  return installed;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

core::Result<std::vector<pid_t>> Threads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return core::Error("cannot list threads: " + core::ErrnoText(errno));
  std::vector<pid_t> tids;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    tids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(dir);
  return tids;
}

// The frames of thread `tid` (without the handler's own two), or false when it is gone or
// did not answer; `gone` tells which.
bool AskThread(pid_t tid, std::chrono::milliseconds wait, std::vector<uintptr_t>& frames,
               bool& gone) {
  gone = false;
  gFrameCount.store(-1);
  gAsked.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, StackSignal()) != 0) {
    gAsked.store(0);
    gone = true;
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (gFrameCount.load() < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A late answer of this thread must not write into the next thread's frames: either the
  // request is withdrawn before the thread claims it, or the claimed answer is awaited.
  pid_t expected = tid;
  if (!gAsked.compare_exchange_strong(expected, 0)) {
    while (gFrameCount.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  gAsked.store(0);
  int n = gFrameCount.exchange(-1);
  if (n < 0) return false;
  // Frames 0 and 1 are the handler and the signal trampoline.
  for (int i = std::min(n, 2); i < n; ++i)
    frames.push_back(reinterpret_cast<uintptr_t>(gFrames[i]));
  return true;
}

core::Mutex gDumpMu;

}  // namespace

std::string CurrentStack() {
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  // Frame 0 is this function.
  return Symbolized(frames, n, 1);
}

int StackSignal() {
  return SIGRTMIN + 5;
}

core::Error AllThreadFrames(std::vector<ThreadFrames>& out, std::chrono::milliseconds wait) {
  core::MutexLock lock(gDumpMu);
  pid_t self = ThreadId();
  ThreadFrames mine{self, ThreadName(self), {}, true};
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  for (int i = 0; i < n; ++i) mine.frames.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  out.push_back(std::move(mine));
  core::Error err = InstallHandler();
  if (err) return err;
  core::Result<std::vector<pid_t>> tids = Threads();
  if (!tids.ok()) return tids.error();
  for (pid_t tid : tids.value()) {
    if (tid == self) continue;
    ThreadFrames t{tid, ThreadName(tid), {}, false};
    bool gone = false;
    t.answered = AskThread(tid, wait, t.frames, gone);
    if (!gone) out.push_back(std::move(t));
  }
  return core::Error();
}

core::Error AllThreadStacks(std::string& out, std::chrono::milliseconds wait) {
  std::vector<ThreadFrames> threads;
  core::Error err = AllThreadFrames(threads, wait);
  bool first = true;
  for (const ThreadFrames& t : threads) {
    if (!first) out += "\n";
    first = false;
    out += "thread " + std::to_string(t.tid) + " [" + t.name + "]:\n";
    if (!t.answered) {
      out += "(no answer)\n";
      continue;
    }
    std::vector<void*> frames;
    frames.reserve(t.frames.size());
    for (uintptr_t f : t.frames) {
      frames.push_back(
          reinterpret_cast<void*>(f));  // NOLINT(performance-no-int-to-ptr): code addresses
    }
    out += Symbolized(frames.data(), static_cast<int>(frames.size()), 0);
  }
  return err;
}

}  // namespace plx::proc
