// Ports on 127.0.0.1 for tests that start a server, a peer or the agent on a port of their
// choosing. A port is found by binding to port 0 and releasing it again, so it was free a
// moment ago; another process may take it before the caller does. Nothing listens on it
// afterwards: a TCP connection to it is refused at once. Safe from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plx::test_support {

// A free loopback port for sockets of `type` (SOCK_DGRAM or SOCK_STREAM).
inline int UnusedLoopbackPort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline int FreeUdpPort() {
  return UnusedLoopbackPort(SOCK_DGRAM);
}
inline int UnusedTcpPort() {
  return UnusedLoopbackPort(SOCK_STREAM);
}

}  // namespace plx::test_support
