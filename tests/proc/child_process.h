// A child process started from a test with its standard streams piped: the test reads
// what it prints, sends it signals, closes its input and collects its exit status.
// Threads: one test thread uses an instance. Output is collected while waiting.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace plx::test_support {

class ChildProcess {
 public:
  // Starts `argv[0]` with `argv`; `setEnv` entries (NAME=value) replace or add variables,
  // `unsetEnv` names are removed. started() is false when the spawn failed.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& setEnv = {},
                        const std::vector<std::string>& unsetEnv = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv(*e);
      std::string_view name = kv.substr(0, kv.find('='));
      bool drop = false;
      for (const auto& u : unsetEnv) drop |= name == u;
      for (const auto& s : setEnv) drop |= name == std::string_view(s).substr(0, s.find('='));
      if (!drop) env.emplace_back(kv);
    }
    env.insert(env.end(), setEnv.begin(), setEnv.end());
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& a : argCopy) args.push_back(a.data());
    args.push_back(nullptr);

    // The child starts with no signal blocked and default actions, whatever the state of
    // the thread that starts it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void Signal(int sig) { ::kill(pid_, sig); }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Waits up to `limit` until standard output holds `needle`.
  bool WaitForStdout(std::string_view needle,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !Pump(10)) {
        return out_.find(needle) != std::string::npos;
      }
    }
    return true;
  }

  // Waits up to `limit` for the exit; returns the exit status, or 128 + the signal
  // number when a signal ended it, or nullopt when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      if (!Pump(10)) ::usleep(10000);
    }
    while (Pump(100)) {
    }
    return status_;
  }

  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  // Reads what is available on either output within `ms`; false once both are at end.
  bool Pump(int ms) {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    int open = (stdout_ >= 0) + (stderr_ >= 0);
    if (open == 0) return false;
    if (::poll(fds, 2, ms) <= 0) return true;
    std::string* bufs[2] = {&out_, &err_};
    int* fdRefs[2] = {&stdout_, &stderr_};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        *fdRefs[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = 0;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

}  // namespace plx::test_support
