#include "proc/signals.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "core/errno_text.h"
#include "core/error.h"
#include "core/thread_start.h"
#include "log/log.h"
#include "proc/exit.h"
#include "proc/stack.h"

namespace plx::proc {

namespace {

constexpr char kEventSent[] = "[event:sent]";
constexpr char kEventTimeout[] = "[event:timeout]";
constexpr char kExtraClean[] = "[extra:clean]";
constexpr char kExtraDirty[] = "[extra:dirty]";
constexpr char kExtraPanic[] = "[extra:panic]";

// The one-place signal slot and the pipe that wakes the receiving task. The handler only
// touches the lock-free atomic and write(2), both safe in a signal handler.
std::atomic<int> gPendingSignal{0};
int gWakePipe[2] = {-1, -1};
std::atomic<bool> gHandling{false};

static_assert(std::atomic<int>::is_always_lock_free);

void OnStopSignal(int sig) {
  int saved = errno;
  int empty = 0;
  if (gPendingSignal.compare_exchange_strong(empty, sig)) {
    char b = 1;
    (void)!::write(gWakePipe[1], &b, 1);
  }
  errno = saved;
}

// Waits for the next stop signal and takes it out of the slot.
int ReceiveSignal() {
  for (;;) {
    // Waiting in poll rather than read: the thread sanitizer's runtime replays a held
    // signal only inside calls it knows to block, and poll is one of them.
    pollfd pfd{gWakePipe[0], POLLIN, 0};
    if (::poll(&pfd, 1, -1) < 0) continue;  // EINTR
    char b;
    ssize_t n = ::read(gWakePipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw core::ProgrammingError("signal pipe closed");
    int sig = gPendingSignal.exchange(0);
    if (sig != 0) return sig;
  }
}

// Shared by RunShutdown and its two tasks, which may outlive it.
struct ShutdownState {
  core::Mutex mu;
  core::CondVar cv;
  bool eventDone PLX_GUARDED_BY(mu) = false;
  bool routineDone PLX_GUARDED_BY(mu) = false;
  bool clean PLX_GUARDED_BY(mu) = false;
  bool panicked PLX_GUARDED_BY(mu) = false;
  StageSlot stage;
};

core::Mutex& FatalMsgMutex() {
  static auto* mu = new core::Mutex;
  return *mu;
}
std::string& FatalMsg() {
  static auto* msg = new std::string;
  return *msg;
}

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return ::strsignal(sig);
  }
}

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

std::string ShutdownEventMessage(const std::string& agentName, const std::string& version,
                                 int sig) {
  return fmt::format("{} {} stopped: signal received ({})", agentName, version, SignalName(sig));
}

ShutdownReport RunShutdown(int sig, const ShutdownSettings& settings) {
  core::Clock& clock = settings.clock != nullptr ? *settings.clock : core::SystemClock();
  const core::ThreadStarter start =
      settings.startThread ? settings.startThread : core::ThreadStarter(core::StartThread);
  const auto began = clock.Monotonic();
  auto st = std::make_shared<ShutdownState>();

  std::function<void()> postEvent =
      [st, send = settings.sendShutdownEvent,
       message = ShutdownEventMessage(settings.agentName, settings.version, sig)] {
        if (send) {
          try {
            send(message);
          } catch (...) {
            log::Printf("shutdown event: {}", FailureText(std::current_exception()));
          }
        }
        core::MutexLock lk(st->mu);
        st->eventDone = true;
        st->cv.NotifyAll();
      };
  std::function<void()> runRoutine = [st, sig, routine = settings.routine] {
    bool clean = false;
    bool panicked = false;
    try {
      clean = routine(sig, st->stage);
    } catch (...) {
      panicked = true;
      log::Printf("EXIT CLEANUP PANIC: {}\n{}", FailureText(std::current_exception()),
                  CurrentStack());
    }
    core::MutexLock lk(st->mu);
    st->clean = clean;
    st->panicked = panicked;
    st->routineDone = true;
    st->cv.NotifyAll();
  };
  // Runs `body` on a task of its own; the system's refusal otherwise.
  const auto startDetached = [&start](const std::function<void()>& body) {
    core::Result<core::Thread> task = start(body, core::ThreadOptions{});
    if (!task.ok()) return task.error();
    task.value().detach();
    return core::Error();
  };

  bool eventStarted = startDetached(postEvent).ok();
  if (!settings.routine) {
    core::MutexLock lk(st->mu);
    st->routineDone = true;
  } else if (core::Error err = startDetached(runRoutine)) {
    // With no thread to be had the routine still runs, here: it saves the state. The budget
    // cannot cut it short then.
    log::Printf("shutdown: running the shutdown routine on the signal task: {}", err.message());
    runRoutine();
  }
  if (!eventStarted) {
    // A routine that ran here has ended the pipeline's tasks, so there may be room now.
    core::Error err = startDetached(postEvent);
    eventStarted = err.ok();
    if (!eventStarted) log::Printf("shutdown: shutdown event not posted: {}", err.message());
  }

  ShutdownReport report;
  core::MutexLock lk(st->mu);
  const auto spent = clock.Monotonic() - began;
  clock.WaitFor(st->mu, st->cv, std::max<std::chrono::nanoseconds>(settings.budget - spent, {}),
                [&st, eventStarted] {
                  st->mu.AssertHeld();
                  return (st->eventDone || !eventStarted) && st->routineDone;
                });
  // An event that was never posted stays at its first value, as one still under way does.
  report.event = st->eventDone ? kEventSent : kEventTimeout;
  if (!settings.routine) {
    report.extra = "";
  } else if (!st->routineDone) {
    report.extra = "[extra:timeout:" + st->stage.Get() + "]";
  } else if (st->panicked) {
    report.extra = kExtraPanic;
  } else {
    report.extra = st->clean ? kExtraClean : kExtraDirty;
  }
  return report;
}

void ShutdownAndExit(int sig, const ShutdownSettings& settings) {
  ShutdownReport r = RunShutdown(sig, settings);
  std::string fatal = GetFatalExitMsg();
  if (!fatal.empty()) {
    log::Fatalln(fatal + ";\n", settings.agentName, "version", settings.version, "exiting on FATAL",
                 r.event, r.extra);
  }
  log::Println(settings.agentName, "version", settings.version, "exiting on", SignalName(sig),
               r.event, r.extra);
  ExitProcess(kExitOk);
}

void HandleStandardSignals(const std::function<void(int sig)>& handler) {
  if (gHandling.exchange(true)) throw core::ProgrammingError("HandleStandardSignals called twice");
  if (::pipe2(gWakePipe, O_CLOEXEC) != 0) {
    throw core::ProgrammingError("signal pipe: " + core::ErrnoText(errno));
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : kStopSignals) {
    ::sigaction(sig, &sa, nullptr);
    sigaddset(&stop, sig);
  }
  // A parent may have started us with these signals blocked; this task takes them.
  ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  for (;;) handler(ReceiveSignal());
}

void HandleStandardSignals(const ShutdownSettings& settings) {
  HandleStandardSignals([&settings](int sig) { ShutdownAndExit(sig, settings); });
}

std::string GetFatalExitMsg() {
  core::MutexLock lk(FatalMsgMutex());
  return FatalMsg();
}

void SetFatalExitMsg(std::string msg) {
  core::MutexLock lk(FatalMsgMutex());
  FatalMsg() = std::move(msg);
}

}  // namespace plx::proc
