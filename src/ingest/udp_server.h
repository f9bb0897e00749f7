// udpserver: a bound datagram socket serving the text or the binary protocol.
//
// The read loop receives up to kDatagramsPerRead datagrams per system call and hands
// the observations of one call to `incoming` as one batch; each observation carries the
// receive second of its own datagram. While reads come back full, batches are queued
// without waking the reader (Chan::SendWithoutWake), which is woken once a read is not
// full, the socket runs dry or kMaxUnannouncedBatches wait. Batches are built on the storage of
// recycled ones (metric::RecycleBatch), so the queue's reader should recycle what it has added. A
// loop waits in the receive itself where shutting the socket down for reading wakes it (Linux),
// elsewhere in poll on the socket and a self-pipe; either way Close wakes it without closing a
// descriptor still in use, waits for it to leave, and only then closes the socket. See server.h for
// the threading contract.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/mutex.h"
#include "ingest/batch_builder.h"
#include "ingest/platform.h"
#include "ingest/server.h"

namespace plx::ingest {

// One receive buffer per datagram slot: the text protocol's lines fit in this many bytes;
// longer datagrams are cut and decoded as far as they were received.
inline constexpr size_t kTextDatagramBuffer = 4064;
inline constexpr size_t kDatagramsPerRead = 32;
// While reads come back full, at most this many batches are queued before the queue's
// reader is woken (see ReadLoop).
inline constexpr size_t kMaxUnannouncedBatches = 16;

// When a read's datagrams came: the agent's second, and how far senders' own stamps are
// moved (SenderStampShift).
struct ReceiveTime {
  core::Ts now;
  uint32_t senderShift = 0;
};

class udpserver final : public Server {
 public:
  ~udpserver() override;

  // Sets the exit flag, wakes and waits for the read loops, then closes the socket and
  // returns the socket layer's result. A second call fails with "server already closed".
  core::Error Close() override;
  void ReceiveGobMessages(Incoming& incoming, core::Logger* logger) override;
  void ReceiveMessages(Incoming& incoming, core::Logger* logger) override;
  void SetReadBufferSize(int bytes) override;

  // The bound address, e.g. "127.0.0.1:40123" (useful after binding port 0).
  std::string LocalAddr() const;

 private:
  friend core::Result<std::unique_ptr<udpserver>> UDPServer(std::string_view kind,
                                                            std::string_view address);
  explicit udpserver(int fd);

  // One protocol's part of the read loop: `handle` decodes one non-empty datagram
  // received at `at` into the batch and returns whether the datagram yields a batch to
  // send.
  struct Protocol {
    size_t slotSize;
    const char* errorPrefix;
    bool (*handle)(std::span<const uint8_t> datagram, const ReceiveTime& at, BatchBuilder& batch,
                   core::Logger& log);
  };
  void ReadLoop(const Protocol& protocol, Incoming& incoming, core::Logger& log);
  bool EnterLoop() PLX_EXCLUDES(mu_);
  void LeaveLoop() PLX_EXCLUDES(mu_);

  // Read by the loops without the lock: Close changes it only once no loop runs.
  int fd_;
  std::atomic<bool> exit_{false};
  Waker waker_;
  mutable core::Mutex mu_;
  core::CondVar loopsLeft_;
  int loops_ PLX_GUARDED_BY(mu_) = 0;
};

// Binds a datagram socket for the kind ("udp", "udp4", "udp6") at "host:port". A bind
// failure is returned as "listen <kind> <address>: bind: <system message>".
core::Result<std::unique_ptr<udpserver>> UDPServer(std::string_view kind, std::string_view address);

}  // namespace plx::ingest
