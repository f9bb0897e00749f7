// Server: a listener that receives observations from local agents and hands them, in
// batches, to the accumulation task over the `incoming` queue. NewServer picks the kind.
//
// Threads: one task runs a read loop (ReceiveMessages or ReceiveGobMessages) until
// another task calls Close; Close returns once the loops have left and the socket is
// closed. A loop blocked sending a batch on a full `incoming` finishes that send first,
// so the queue's reader must keep reading until Close has returned. The queue and the
// logger must outlive the loop. A null logger logs nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/chan.h"
#include "core/error.h"
#include "core/logger.h"
#include "metric/observation.h"

namespace plx::ingest {

using Incoming = core::Chan<metric::ObservationBatch>;

// What a listener has taken in since it opened: datagrams (UDP) or messages (Unix stream)
// received, the observations decoded from them, and the reads that returned any (UDP: one
// read takes up to a vector of datagrams, so received / reads shows how full reads run).
struct ListenerCounts {
  uint64_t received = 0;
  uint64_t observations = 0;
  uint64_t reads = 0;
};

// Returned for the "unix" kind on systems without Unix-domain sockets.
inline const core::Error ErrSocketTypeUnsupported("socket type not supported by OS");

class Server {
 public:
  virtual ~Server() = default;

  // Stops the server: loops return without logging, the socket is closed.
  virtual core::Error Close() = 0;
  // Runs the binary-protocol read loop in the calling task until the server is closed.
  virtual void ReceiveGobMessages(Incoming& incoming, core::Logger* logger) = 0;
  // Runs the text-protocol read loop in the calling task until the server is closed.
  virtual void ReceiveMessages(Incoming& incoming, core::Logger* logger) = 0;
  // Sets the kernel receive-buffer size; a failure is ignored.
  virtual void SetReadBufferSize(int bytes) = 0;

  // The totals so far; relaxed counters, safe from any task while the loops run.
  ListenerCounts Counts() const {
    return {received_.load(std::memory_order_relaxed),
            observations_.load(std::memory_order_relaxed), reads_.load(std::memory_order_relaxed)};
  }

 protected:
  // Called by the read loops after each read that returned something.
  void Count(uint64_t received, uint64_t observations) {
    received_.fetch_add(received, std::memory_order_relaxed);
    observations_.fetch_add(observations, std::memory_order_relaxed);
    reads_.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> observations_{0};
  std::atomic<uint64_t> reads_{0};
};

// Kinds: "udp", "udp4", "udp6" (address "host:port"), "unix" (address: the socket's
// path), "auto" ("unix" for an address beginning with "/", else "udp"). Any other kind
// is a programming error ("unsupported network type: " and the kind).
core::Result<std::unique_ptr<Server>> NewServer(std::string_view kind, std::string_view address);

// Senders stamp binary messages from the host's clock. While the agent's clock runs ahead
// of it (catching up after the host's clock was set back: core::Clock::Lead), those stamps
// would fall in minutes already cut and be dropped as stale; the listeners move them by
// this many seconds (the process clock's lead, rounded), so that they land where the
// agent's own stamps do. Zero but for that.
uint32_t SenderStampShift();

namespace detail {
// The logger to use for a possibly null one.
core::Logger& OrNop(core::Logger* logger);
}  // namespace detail

}  // namespace plx::ingest
