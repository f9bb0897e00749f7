// The socket facilities that differ between systems, behind one small interface, so that
// the listeners and the sender stay portable (Linux and FreeBSD, x86-64):
//  - DatagramBatch / RecvDatagrams: several datagrams per system call where the system
//    offers it (recvmmsg), one recvfrom per call elsewhere;
//  - Waker / WaitReadable: a self-pipe that wakes a task waiting for a descriptor, so a
//    listener can be closed while its loop waits, without closing a descriptor that
//    another thread may still use;
//  - kHaveUnixSockets, AcceptConnection, kSendNoSignal.
// Threads: a DatagramBatch belongs to one reader; Waker::Wake may be called from any thread.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

#if defined(__unix__) || defined(__APPLE__)
#define PLX_HAVE_UNIX_SOCKETS 1
#else
#define PLX_HAVE_UNIX_SOCKETS 0
#endif

namespace plx::ingest {

inline constexpr bool kHaveUnixSockets = PLX_HAVE_UNIX_SOCKETS;

#if defined(MSG_NOSIGNAL)
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;  // callers also set SO_NOSIGPIPE where it exists
#endif

// "op: <system message>" for errno value err.
core::Error SysError(std::string_view op, int err);

// Receive slots for up to `count` datagrams of at most `slotSize` bytes each, allocated
// once and reused for every call.
class DatagramBatch {
 public:
  DatagramBatch(size_t count, size_t slotSize);
  ~DatagramBatch();
  DatagramBatch(const DatagramBatch&) = delete;
  DatagramBatch& operator=(const DatagramBatch&) = delete;

  size_t Capacity() const { return lengths_.size(); }
  // The i-th datagram of the last receive (cut to slotSize when it was longer).
  std::span<const uint8_t> Datagram(size_t i) const {
    return {buffer_.data() + i * slotSize_, lengths_[i]};
  }

 private:
  friend core::Result<size_t> RecvDatagrams(int fd, DatagramBatch& batch, bool wait);
  struct Headers;

  size_t slotSize_;
  std::vector<uint8_t> buffer_;
  std::vector<size_t> lengths_;
  Headers* headers_;  // the system's per-message headers, when it receives several
};

// PLX_PORTABLE_SOCKETS (a compile definition) selects the portable forms on Linux too,
// so that they can be tested there.
#if defined(__linux__) && !defined(PLX_PORTABLE_SOCKETS)
#define PLX_LINUX_SOCKETS 1
#else
#define PLX_LINUX_SOCKETS 0
#endif

#if PLX_LINUX_SOCKETS
// Linux wakes a receive blocked on a datagram socket when the socket is shut down for
// reading (the receive then yields empty datagrams), so a read loop may block in the
// receive itself: one system call per wake-up instead of a poll and two receives.
inline constexpr bool kShutdownWakesDatagramReceive = true;
#else
inline constexpr bool kShutdownWakesDatagramReceive = false;
#endif

// Receives datagrams on `fd` and returns how many, or the socket error. Without `wait`
// only those already waiting (0 when none is); with `wait`, blocks until at least one
// arrives, then takes what else is waiting.
core::Result<size_t> RecvDatagrams(int fd, DatagramBatch& batch, bool wait);

// A self-pipe. Once woken it stays readable: it serves one-way "stop" signals.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Wake();
  int ReadFd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

enum class WaitResult { kReadable, kWoken, kTimedOut };

// Waits until `fd` is readable or the waker has been woken (the waker wins when both
// are), or the timeout (none: wait without limit) passes.
WaitResult WaitReadable(int fd, const Waker& waker,
                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Accepts one connection, close-on-exec and in blocking mode; -1 with errno on failure.
int AcceptConnection(int listenFd);

// Sets close-on-exec (and, when asked, non-blocking mode) on a new descriptor.
bool SetDescriptorFlags(int fd, bool nonBlocking);

}  // namespace plx::ingest
