/*
 * Starts a helper program as a child process for a test and supplies the small socket calls around
 * it. The constructor finds the program, forks, execs it and polls its port with Accepting.
 * Problem later tells a program that was not found from one that is not listening, and adds what
 * Log reads from the output file. The destructor ends the child before deleting its directory.
 */
#include "http/testing/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace plx::testing {

int Listener(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0 here, so the kernel picks a free port, which getsockname reads back below.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int FreePort() {
  int port = 0;
  int fd = Listener(port);
  close(fd);
  return port;
}

bool Accepting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return ok;
}

std::string Which(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

Peer::Peer(const std::string& program, std::vector<std::string> args, int port) : port_(port) {
  path_ = Which(program);
  if (path_.empty()) return;
  char tmpl[] = "/tmp/plx-peer-XXXXXX";
  dir_ = mkdtemp(tmpl);
  log_ = dir_ + "/out.log";
  // The pointers refer to path_ and the by-value args, which outlive the fork; execv needs the
  // null at the end.
  std::vector<char*> argv;
  argv.push_back(path_.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  for (int i = 0; i < 200 && !Accepting(port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

Peer::~Peer() {
  // pid_ stays -1 when the program was not found, and kill(-1) would signal every process the user
  // may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string Peer::Problem(const std::string& program) const {
  if (path_.empty()) return program + " is not installed (scripts/install-deps.sh installs it)";
  if (!Accepting(port_)) return program + " did not start listening; its output:\n" + Log();
  return "";
}

std::string Peer::Log() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace plx::testing
