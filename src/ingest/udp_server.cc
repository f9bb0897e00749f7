#include "ingest/udp_server.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "ingest/bin_proto.h"
#include "ingest/proto_line.h"
#include "ingest/sock_addr.h"

namespace plx::ingest {

namespace {

// The most observations a batch is sized for before decoding (32 datagrams of 64 lines).
constexpr size_t kMaxExpectedObservations = 2048;

bool HandleText(std::span<const uint8_t> datagram, const ReceiveTime& at, BatchBuilder& batch,
                core::Logger& log) {
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  DecodeTextDatagram(text, at.now, batch, [&](const core::Error& err) {
    log.Println("unable to decode line:", err.message());
  });
  return true;  // a datagram of failed lines still yields its (empty) batch
}

bool HandleBinary(std::span<const uint8_t> datagram, const ReceiveTime& at, BatchBuilder& batch,
                  core::Logger& log) {
  size_t nonFinite = 0;
  core::Error err = batch.AppendWith([&](metric::ObservationBatch& out) {
    const size_t from = out.size();
    core::Error decoded = decodeObservationsBin(datagram, out, &nonFinite);
    MoveTimestamps(out, from, at.senderShift);
    return decoded;
  });
  if (err) {
    log.Println("ReceiveGobMessages:", err.message());
    return false;
  }
  if (nonFinite > 0) {
    log.Println("ReceiveGobMessages:", NonFiniteDroppedText(nonFinite));
  }
  return true;
}

// Binds a socket for one resolved address; -1 and the error on failure.
int BindDatagram(const SockAddr& addr, bool v6Only, int& err) {
  int fd = ::socket(addr.Family(), SOCK_DGRAM, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (!SetDescriptorFlags(fd, false)) {
    err = errno;
    ::close(fd);
    return -1;
  }
  if (addr.Family() == AF_INET6) {
    int on = v6Only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (::bind(fd, addr.Get(), addr.length) != 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

core::Result<std::unique_ptr<udpserver>> UDPServer(std::string_view kind,
                                                   std::string_view address) {
  const std::string prefix = fmt::format("listen {} {}", kind, address);
  auto addrs = ResolveDatagramAddress(kind, address);
  if (!addrs.ok()) return addrs.error().Wrap(prefix);
  int err = 0;
  for (const SockAddr& a : addrs.value()) {
    int fd = BindDatagram(a, kind == "udp6", err);
    if (fd >= 0) return std::unique_ptr<udpserver>(new udpserver(fd));
  }
  return SysError("bind", err).Wrap(prefix);
}

udpserver::udpserver(int fd) : fd_(fd) {}

udpserver::~udpserver() {
  Close();
}

core::Error udpserver::Close() {
  {
    core::MutexLock lk(mu_);
    if (exit_.exchange(true)) return core::Error("server already closed");
  }
  // Wakes a loop blocked in the receive (where the system allows) or in poll.
  if (kShutdownWakesDatagramReceive) ::shutdown(fd_, SHUT_RD);
  waker_.Wake();
  core::MutexLock lk(mu_);
  while (loops_ != 0) loopsLeft_.Wait(mu_);
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? core::Error() : SysError("close", errno);
}

bool udpserver::EnterLoop() {
  core::MutexLock lk(mu_);
  if (exit_.load()) return false;
  ++loops_;
  return true;
}

void udpserver::LeaveLoop() {
  core::MutexLock lk(mu_);
  if (--loops_ == 0) loopsLeft_.NotifyAll();
}

void udpserver::SetReadBufferSize(int bytes) {
  core::MutexLock lk(mu_);
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::string udpserver::LocalAddr() const {
  core::MutexLock lk(mu_);
  auto a = LocalAddress(fd_);
  return a.ok() ? a.value().String() : "";
}

void udpserver::ReceiveMessages(Incoming& incoming, core::Logger* logger) {
  static constexpr Protocol kText{kTextDatagramBuffer, "error reading:", HandleText};
  ReadLoop(kText, incoming, detail::OrNop(logger));
}

void udpserver::ReceiveGobMessages(Incoming& incoming, core::Logger* logger) {
  static constexpr Protocol kBinary{kMaxBinaryMessage,
                                    "error reading binary sample:", HandleBinary};
  ReadLoop(kBinary, incoming, detail::OrNop(logger));
}

void udpserver::ReadLoop(const Protocol& protocol, Incoming& incoming, core::Logger& log) {
  if (!EnterLoop()) return;
  struct Leave {
    udpserver* s;
    ~Leave() { s->LeaveLoop(); }
  } leave{this};

  DatagramBatch slots(kDatagramsPerRead, protocol.slotSize);
  BatchBuilder batch;
  // Batches queued without waking the reader since the last wake-up. While the socket
  // keeps filling whole reads, more batches follow at once: waking the reader for each
  // costs a switch to it and back when both share a core, for a few hundred
  // observations. The reader is woken once the socket runs dry (before the loop may
  // block), on a read that was not full, and after kMaxUnannouncedBatches.
  size_t unannounced = 0;
  size_t perDatagram = 1;  // observations per datagram in the last read
  auto wakeReader = [&] {
    if (unannounced == 0) return;
    incoming.WakeReceiver();
    unannounced = 0;
  };
  struct WakeOnLeave {
    decltype(wakeReader)& wake;
    ~WakeOnLeave() { wake(); }
  } wakeOnLeave{wakeReader};
  while (!exit_.load()) {
    // With batches unannounced, the read must not block: an empty socket is the moment
    // to hand them over.
    core::Result<size_t> received =
        RecvDatagrams(fd_, slots, kShutdownWakesDatagramReceive && unannounced == 0);
    if (!received.ok()) {
      wakeReader();
      if (exit_.load()) return;
      log.Println(protocol.errorPrefix, received.error().message());
      continue;
    }
    if (received.value() == 0) {
      if (unannounced != 0) {
        wakeReader();
        continue;
      }
      if (WaitReadable(fd_, waker_) == WaitResult::kWoken) return;
      continue;
    }
    const ReceiveTime at{core::Ts::Now(), SenderStampShift()};
    // Sized for as many observations per datagram as the last read had (senders are
    // mostly steady), capped so that one odd read does not make every batch large.
    batch.Start(std::min(received.value() * perDatagram, kMaxExpectedObservations));
    bool send = false;
    for (size_t i = 0; i < received.value(); ++i) {
      std::span<const uint8_t> datagram = slots.Datagram(i);
      if (datagram.empty()) continue;
      send = protocol.handle(datagram, at, batch, log) || send;
    }
    Count(received.value(), batch.size());
    perDatagram = std::max<size_t>(1, (batch.size() + received.value() - 1) / received.value());
    if (!send) continue;
    if (received.value() == kDatagramsPerRead && unannounced < kMaxUnannouncedBatches) {
      incoming.SendWithoutWake(batch.Finish());
      ++unannounced;
    } else {
      incoming.Send(batch.Finish());
      unannounced = 0;
    }
  }
}

}  // namespace plx::ingest
