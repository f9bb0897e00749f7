// Socket addresses of the listeners and the sender: parsing "host:port" ("[v6]:port";
// an empty host means every local address) and printing an address back in that form.
// Pure functions (name resolution aside); safe from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace plx::ingest {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int Family() const { return storage.ss_family; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // "127.0.0.1:8032", "[::1]:8032".
  std::string String() const;
};

inline constexpr uint32_t kMaxPort = 65535;

// Splits "host:port" into host and port; the host may be bracketed ("[::1]:8032"). A port
// is decimal digits up to kMaxPort or a service name beginning with a letter ("address
// 127.0.0.1:70000: invalid port").
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// Resolves a datagram address for the kind "udp" (either IP version), "udp4" or "udp6".
// An empty host gives the wildcard address (IPv6 first for "udp", which takes both
// versions); a name with addresses of both versions gives IPv4 first. The error texts name the
// address: "address 1.2.3.4: missing port in address".
core::Result<std::vector<SockAddr>> ResolveDatagramAddress(std::string_view kind,
                                                           std::string_view address);

// The locally bound address of a socket.
core::Result<SockAddr> LocalAddress(int fd);

}  // namespace plx::ingest
