/*
 * Spawns the agent with a fixed environment and output file, then follows it by polling waitpid.
 * The stored exit status is the one record of its end: WaitExit() sets it when it reaps the child,
 * and Running(), Signal() and the destructor all go by it. The two clock estimates need no contact
 * with the process; they scale the real time since the spawn from the given wall start.
 */
#include "e2e/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace plx::e2e {

namespace {

constexpr char kScaleVariable[] = "PLX_E2E_TIME_SCALE";
constexpr char kWallStartVariable[] = "PLX_E2E_WALL_START";

// Stream formatting keeps six significant digits and no trailing zeros: 20 becomes "20".
std::string FormatScale(double scale) {
  std::ostringstream s;
  s << scale;
  return s.str();
}

int StatusOf(int wstatus) {
  // A process ended by SIGKILL, 9, gives 137.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace

core::Result<std::unique_ptr<AgentProcess>> AgentProcess::Start(const AgentLaunch& launch) {
  std::vector<std::string> argv = {launch.binary};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env = launch.env;
  env.push_back(std::string(kScaleVariable) + "=" + FormatScale(launch.scale));
  env.push_back(std::string(kWallStartVariable) + "=" + std::to_string(launch.wallStart.sec));
  // These hold pointers into the strings of argv and env, which must not change until the spawn is
  // done.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, launch.outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The child performs the actions in order, so this has to follow the open of descriptor 1 to
  // send both streams to the file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The agent starts with no signal blocked and default actions, whatever the state of
  // the test thread, so that a stop signal reaches its own handlers.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and the default set above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // Taken before the spawn, so the estimates run ahead of the agent: a start-up delay of 0.1 s at
  // scale 20 makes 2 agent seconds.
  const auto started = std::chrono::steady_clock::now();
  const int rc =
      posix_spawn(&pid, launch.binary.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return core::Error("cannot start " + launch.binary + ": " + std::strerror(rc));
  return std::unique_ptr<AgentProcess>(new AgentProcess(launch, pid, started));
}

AgentProcess::~AgentProcess() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    // Reaps the child, which would otherwise stay a zombie.
    WaitExit(std::chrono::seconds(10));
  }
}

core::Error AgentProcess::Signal(int sig) {
  // Once the child is reaped the kernel may give its pid to another process, which must not get
  // the signal.
  if (status_) return core::Error("the agent has already ended");
  if (::kill(pid_, sig) != 0) return core::Error(std::string("kill: ") + std::strerror(errno));
  return {};
}

// Tries waitpid before looking at the deadline, so a zero ceiling is a single check that does not
// block. A child can be reaped only once, so later calls return the stored status.
std::optional<int> AgentProcess::WaitExit(std::chrono::milliseconds ceiling) {
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  while (!status_) {
    int wstatus = 0;
    const pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      status_ = StatusOf(wstatus);
      break;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;  // not our child any more; nothing left to wait for
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

bool AgentProcess::Running() {
  return !WaitExit(std::chrono::milliseconds(0)).has_value();
}

std::string AgentProcess::Output() const {
  // Opened anew on each call to include the latest output; a file that cannot be opened gives an
  // empty string.
  std::ifstream in(launch_.outputPath, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

core::Ts AgentProcess::NowEstimate() const {
  const double real =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  // At scale 20, 2.63 real seconds are 52.6 agent seconds, rounded down to 52.
  return launch_.wallStart.Add(static_cast<uint32_t>(std::floor(real * launch_.scale)));
}

std::chrono::milliseconds AgentProcess::RealTimeUntil(core::Ts t) const {
  // Computed in double, so a time before the start turns negative and gives zero instead of
  // wrapping.
  const double agentSeconds = static_cast<double>(t.sec) - launch_.wallStart.sec;
  const auto at = started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(agentSeconds / launch_.scale));
  const auto left = at - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds(0);
  // Rounded up, so that a sleep of this length does not end before the estimated moment.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

std::vector<std::string> SanitizerEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    for (const char* prefix : {"ASAN_", "UBSAN_", "LSAN_", "TSAN_", "MSAN_"})
      if (v.starts_with(prefix)) out.emplace_back(v);
  }
  return out;
}

}  // namespace plx::e2e
