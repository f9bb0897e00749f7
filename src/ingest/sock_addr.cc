#include "ingest/sock_addr.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/errno_text.h"
#include "ingest/platform.h"

namespace plx::ingest {

std::string SockAddr::String() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (Family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "?";
}

core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return core::Error(fmt::format("address {}: {}", address, why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (port.empty()) return fail("missing port in address");
  // The resolver reads a numeric port into 16 bits without a range check (70000 would bind
  // 4464) and takes signs and blanks: a port that does not begin with a letter must be
  // decimal digits up to 65535. One that does is a service name, left to the resolver.
  if (!std::isalpha(static_cast<unsigned char>(port.front()))) {
    uint32_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return fail("invalid port");
      n = n * 10 + static_cast<uint32_t>(c - '0');
      if (n > kMaxPort) return fail("invalid port");
    }
  }
  return std::pair<std::string, std::string>(host, port);
}

core::Result<std::vector<SockAddr>> ResolveDatagramAddress(std::string_view kind,
                                                           std::string_view address) {
  int family = AF_UNSPEC;
  if (kind == "udp4") family = AF_INET;
  if (kind == "udp6") family = AF_INET6;
  auto split = SplitHostPort(address);
  if (!split.ok()) return split.error();
  const auto& [host, port] = split.value();

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = host.empty() ? AI_PASSIVE : 0;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return core::Error(fmt::format("address {}: {}", address,
                                   rc == EAI_SYSTEM ? core::ErrnoText(errno) : gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  std::vector<SockAddr> out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SockAddr a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  if (family == AF_UNSPEC) {
    // The wildcard of both versions: IPv6 first, its socket also takes IPv4 traffic. A
    // named host ("localhost"): IPv4 first, the version the agents send to by default.
    const int first = host.empty() ? AF_INET6 : AF_INET;
    std::stable_partition(out.begin(), out.end(),
                          [first](const SockAddr& a) { return a.Family() == first; });
  }
  if (out.empty()) return core::Error(fmt::format("address {}: no suitable address", address));
  return out;
}

core::Result<SockAddr> LocalAddress(int fd) {
  SockAddr a;
  a.length = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) {
    return SysError("getsockname", errno);
  }
  return a;
}

}  // namespace plx::ingest
