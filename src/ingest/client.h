// The sending side of the protocols, for local agents' tools, tests and benchmarks:
// a Sender that delivers messages to a listener, text-datagram packing, and the
// "host,name,value,type[,ts]" form of one observation given on a command line.
//
// A Sender belongs to one thread. The free functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ts.h"
#include "metric/observation.h"

namespace plx::ingest {

// The prefix of a Unix-socket target ("unix:/run/plx/ipc.gob"); anything else is a
// UDP "host:port".
inline constexpr std::string_view kUnixTargetPrefix = "unix:";

class Sender {
 public:
  // Connects to "host:port" (UDP) or "unix:/path" (Unix stream).
  static core::Result<std::unique_ptr<Sender>> Dial(std::string_view target);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool IsStream() const { return stream_; }
  // UDP: one datagram. Stream: the whole message, however many writes it takes.
  core::Error Send(std::span<const uint8_t> message);
  core::Error Send(std::string_view message) {
    return Send(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  }

 private:
  Sender(int fd, bool stream) : fd_(fd), stream_(stream) {}
  int fd_;
  bool stream_;
};

// Packs lines into datagrams of at most maxDatagram bytes, each line followed by a
// newline; a line is never split. Fails for a line that does not fit alone or that holds
// a newline itself.
core::Result<std::vector<std::string>> PackTextLines(std::span<const std::string> lines,
                                                     size_t maxDatagram);

// Parses "host,name,value,type[,ts]": host an unsigned decimal, value a decimal number
// (finite), type c, d or g, ts seconds since the Unix epoch (defaultTs when absent).
core::Result<metric::Observation> ParseObservationItem(std::string_view item, core::Ts defaultTs);

}  // namespace plx::ingest
