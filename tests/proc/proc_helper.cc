// A small program the process tests start as a child: it runs one of the process
// services for real (signal handling, last-resort exits, the process lock, the runner's
// give-up) so that the tests can observe exit statuses and output.
//
// Usage: proc_helper MODE [ARGS...]; lines for the test go to standard output, the
// process logger writes to standard error.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "log/log.h"
#include "proc/exit.h"
#include "proc/lock.h"
#include "proc/robust.h"
#include "proc/signals.h"

namespace {

using namespace plx;
using namespace std::chrono_literals;

void Say(const std::string& line) {
  std::string out = line + "\n";
  (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

[[noreturn]] void BlockForever() {
  for (;;) std::this_thread::sleep_for(1h);
}

// Prints "ready" once the stop signals no longer have their default action. The
// announcing thread keeps the stop signals off itself, so that they reach a thread that
// lives on (a sanitizer runtime may hold a signal for a thread until it next blocks).
void AnnounceWhenHandled() {
  std::thread([] {
    sigset_t stop;
    sigemptyset(&stop);
    for (int sig : proc::kStopSignals) sigaddset(&stop, sig);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    for (;;) {
      struct sigaction sa {};
      ::sigaction(SIGTERM, nullptr, &sa);
      if (sa.sa_handler != SIG_DFL) break;
      std::this_thread::sleep_for(1ms);
    }
    Say("ready");
  }).detach();
}

[[noreturn]] void Signals(const std::string& mode) {
  proc::IgnoreSigpipe();
  proc::ShutdownSettings s;
  s.agentName = "plx-aggregator";
  s.version = "1.2.3";
  s.sendShutdownEvent = [mode](const std::string& message) {
    if (mode == "event-hang") BlockForever();
    Say("event: " + message);
  };
  s.routine = [mode](int sig, proc::StageSlot& stage) {
    Say("routine: " + std::to_string(sig));
    stage.Set("listenersClosed");
    if (mode == "stuck") {
      stage.Set("senderExited");
      BlockForever();
    }
    if (mode == "panic") throw std::runtime_error("cleanup went wrong");
    std::this_thread::sleep_for(mode == "slow" ? 1500ms : 100ms);
    return mode != "dirty";
  };
  if (mode == "fatal-msg") proc::SetFatalExitMsg("state file lost");
  if (mode == "no-routine") s.routine = nullptr;
  AnnounceWhenHandled();
  proc::HandleStandardSignals(s);
}

// Writes to a socket whose peer is gone, then gets SIGPIPE sent directly.
int Sigpipe() {
  proc::IgnoreSigpipe();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 2;
  ::close(fds[1]);
  ssize_t n = ::write(fds[0], "x", 1);
  Say(n < 0 && errno == EPIPE ? "write: broken pipe" : "write: unexpected result");
  ::kill(::getpid(), SIGPIPE);
  Say("alive");
  return 0;
}

int Lock(const std::string& dir, const std::string& name) {
  proc::EnsureSingleInstance(dir, name);
  Say("locked");
  // Hold the lock until the test closes our standard input.
  char b;
  while (::read(STDIN_FILENO, &b, 1) > 0) {
  }
  return 0;
}

int GiveUp() {
  proc::Run([] {
    std::this_thread::sleep_for(10ms);
    throw std::runtime_error("task failed");
  });
  Say("runner returned");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "signals" && argc == 3) Signals(argv[2]);
  if (mode == "fatalln" && argc == 4) {
    plx::log::SetLevel(std::atoi(argv[3]));
    plx::proc::Fatalln(std::atoi(argv[2]), "api-token flag required.");
  }
  if (mode == "catch-panic") {
    return plx::proc::CatchPanic([]() -> int { throw std::runtime_error("main task broke"); });
  }
  if (mode == "catch-return") return plx::proc::CatchPanic([] { return 9; });
  if (mode == "sigpipe") return Sigpipe();
  if (mode == "lock" && argc == 4) return Lock(argv[2], argv[3]);
  if (mode == "give-up") return GiveUp();
  return 2;
}
