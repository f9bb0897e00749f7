// Test support: real peer programs (proxies from Debian's packages) run by a test on
// 127.0.0.1, and the loopback port helpers they need.
//
// Peer forks and execs the program with its output in a log file, waits (up to 5 s) until
// its port accepts connections, and ends it with SIGTERM when destroyed. Threads: one
// Peer belongs to one test thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace plx::testing {

// A listening TCP socket on 127.0.0.1 with an ephemeral port (stored in `port`); -1 on
// failure.
int Listener(int& port);
// A port that was free a moment ago.
int FreePort();
// Whether 127.0.0.1:port accepts a connection.
bool Accepting(int port);
// The path of an installed program, or "".
std::string Which(const std::string& name);

class Peer {
 public:
  Peer(const std::string& program, std::vector<std::string> args, int port);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Empty when the peer runs; otherwise why not.
  std::string Problem(const std::string& program) const;
  // What the program wrote so far.
  std::string Log() const;

 private:
  std::string path_;
  std::string dir_;
  std::string log_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace plx::testing
