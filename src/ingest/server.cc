/*
 * Turns a kind and an address into an open listener behind the Server interface. Failures to open
 * come back as errors, while an unknown kind throws.
 */
#include "ingest/server.h"

#include <chrono>
#include <string>

#include "core/clock.h"

#include "ingest/udp_server.h"
#include "ingest/unix_server.h"

namespace plx::ingest {

core::Result<std::unique_ptr<Server>> NewServer(std::string_view kind, std::string_view address) {
  // "/run/a.sock" selects unix; "localhost:8032" and an empty address select udp.
  if (kind == "auto") kind = (!address.empty() && address.front() == '/') ? "unix" : "udp";
  if (kind == "udp" || kind == "udp4" || kind == "udp6") {
    auto udp = UDPServer(kind, address);
    if (!udp.ok()) return udp.error();
    return std::unique_ptr<Server>(std::move(udp).value());
  }
  if (kind == "unix") {
#if PLX_HAVE_UNIX_SOCKETS
    auto listener = UnixListen(std::string(address));
    if (!listener.ok()) return listener.error();
    return std::unique_ptr<Server>(std::move(listener).value());
#else
    return ErrSocketTypeUnsupported;
#endif
  }
  throw core::ProgrammingError("unsupported network type: " + std::string(kind));
}

uint32_t SenderStampShift() {
  // A lead of 1.6 s gives 2 and one of 0.4 s gives 0; a negative lead also gives 0, so the
  // unsigned result cannot wrap.
  const auto lead = std::chrono::round<std::chrono::seconds>(core::SystemClock().Lead()).count();
  return lead > 0 ? static_cast<uint32_t>(lead) : 0;
}

core::Logger& detail::OrNop(core::Logger* logger) {
  static core::NopLogger nop;
  return logger ? *logger : nop;
}

}  // namespace plx::ingest
