/*
 * Connects a socket to a listener and sends messages through it, and turns text into datagrams or
 * observations. Dial picks the socket kind from the target and records it in the Sender; Send uses
 * that flag to decide whether a short write is continued or reported. PackTextLines and
 * ParseObservationItem touch no socket, and each stops at the first input it cannot accept,
 * returning an error without partial results.
 */
#include "ingest/client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/textfmt.h"
#include "ingest/numbers.h"
#include "ingest/platform.h"
#include "ingest/sock_addr.h"

namespace plx::ingest {

namespace {

core::Result<std::unique_ptr<Sender>> DialFailed(std::string_view target, const core::Error& err) {
  return err.Wrap(fmt::format("dial {}", target));
}

}  // namespace

core::Result<std::unique_ptr<Sender>> Sender::Dial(std::string_view target) {
  if (target.starts_with(kUnixTargetPrefix)) {
    std::string_view path = target.substr(kUnixTargetPrefix.size());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must be shorter than sun_path: the copy below brings no terminator, so the zero
    // after the path comes from the cleared struct.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
      return DialFailed(target, core::Error("unix socket path is empty or too long"));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return DialFailed(target, SysError("socket", errno));
    SetDescriptorFlags(fd, false);
#if defined(SO_NOSIGPIPE)
    // Where this option exists, writing to a closed stream then returns an error instead of
    // raising SIGPIPE, which by default ends the process.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      // The error is built before close, which may overwrite errno.
      core::Error err = SysError("connect", errno);
      ::close(fd);
      return DialFailed(target, err);
    }
    return std::unique_ptr<Sender>(new Sender(fd, true));
  }
  auto addrs = ResolveDatagramAddress("udp", target);
  if (!addrs.ok()) return DialFailed(target, addrs.error());
  core::Error last;
  // Addresses are tried in order and the first that connects wins; `last` keeps the latest failure
  // for the case that none does.
  for (const SockAddr& a : addrs.value()) {
    int fd = ::socket(a.Family(), SOCK_DGRAM, 0);
    if (fd < 0) {
      last = SysError("socket", errno);
      continue;
    }
    SetDescriptorFlags(fd, false);
    // Connecting a datagram socket only fixes its peer and sends nothing, so success does not show
    // that a listener is there.
    if (::connect(fd, a.Get(), a.length) != 0) {
      last = SysError("connect", errno);
      ::close(fd);
      continue;
    }
    return std::unique_ptr<Sender>(new Sender(fd, false));
  }
  return DialFailed(target, last);
}

Sender::~Sender() {
  ::close(fd_);
}

core::Error Sender::Send(std::span<const uint8_t> message) {
  size_t sent = 0;
  do {
    // On a stream each pass resumes after the bytes already taken: if 7000 of 10000 go out first,
    // the next call offers the remaining 3000.
    ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, kSendNoSignal);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("send", errno);
    }
    // A datagram cannot be continued, as a second send would start a new one, so a short count is
    // an error.
    if (!stream_ && static_cast<size_t>(n) != message.size()) {
      return core::Error(fmt::format("send: datagram cut to {} of {} bytes", n, message.size()));
    }
    sent += static_cast<size_t>(n);
  } while (stream_ && sent < message.size());
  return {};
}

core::Result<std::vector<std::string>> PackTextLines(std::span<const std::string> lines,
                                                     size_t maxDatagram) {
  std::vector<std::string> datagrams;
  std::string current;
  for (const std::string& line : lines) {
    if (line.find('\n') != std::string::npos) {
      return core::Error("line holds a newline: " + core::Quote(line));
    }
    // The extra byte is the newline. This check also means the flush below never pushes an empty
    // datagram: with `current` empty, the line is known to fit.
    if (line.size() + 1 > maxDatagram) {
      return core::Error(fmt::format("line of {} bytes does not fit in a datagram of {} bytes: {}",
                                     line.size(), maxDatagram, line));
    }
    // With a limit of 10, "abcd" and "efgh" fill 5 and then 10 bytes; "ij" needs 3 more, so it
    // opens the second datagram.
    if (current.size() + line.size() + 1 > maxDatagram) {
      datagrams.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied explicitly before reuse.
      current.clear();
    }
    current.append(line);
    current.push_back('\n');
  }
  if (!current.empty()) datagrams.push_back(std::move(current));
  return datagrams;
}

core::Result<metric::Observation> ParseObservationItem(std::string_view item, core::Ts defaultTs) {
  auto fail = [&](std::string_view why) {
    return core::Error(fmt::format("observation {}: {}", core::Quote(item), why));
  };
  std::vector<std::string_view> parts;
  // Empty fields are kept: "1,,2,g" has four parts and an empty name, while a trailing comma after
  // the type adds an empty fifth part that fails as a timestamp.
  for (size_t start = 0;;) {
    size_t comma = item.find(',', start);
    parts.push_back(item.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (parts.size() < 4 || parts.size() > 5) {
    return fail("want host,name,value,type[,ts]");
  }
  metric::Observation o;
  auto host = ParseDecimalU64(parts[0]);
  if (!host) return fail("host is not an unsigned decimal number");
  o.Host = *host;
  if (parts[1].size() > 255) return fail("name is longer than 255 bytes");
  o.Name = parts[1];
  auto value = ParseDecimalDouble(parts[2]);
  if (!value || !std::isfinite(*value)) return fail("value is not a finite decimal number");
  o.Value = *value;
  if (parts[3] != "c" && parts[3] != "d" && parts[3] != "g") return fail("type must be c, d or g");
  // The check above allows one-character texts only, so the first character is the whole type.
  o.Type = static_cast<uint8_t>(parts[3][0]);
  o.Timestamp = defaultTs;
  if (parts.size() == 5) {
    auto ts = ParseDecimalU64(parts[4]);
    // 4294967295 is the last second accepted; the bound keeps the cast below from cutting the
    // number.
    if (!ts || *ts > UINT32_MAX) return fail("ts is not a second count of 32 bits");
    o.Timestamp = core::Ts(static_cast<uint32_t>(*ts));
  }
  return o;
}

}  // namespace plx::ingest
