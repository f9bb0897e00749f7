/*
 * Receives datagrams into reused slots, waits on a descriptor together with a self-pipe, and
 * accepts stream connections. PLX_LINUX_SOCKETS selects one of two receive forms; both leave their
 * sizes in lengths_, which Datagram later reads. The blocking calls retry when a signal interrupts
 * them. Failures reach the caller as a core::Error, as -1 with errno, or, from the Waker
 * constructor, as an exception.
 */
#include "ingest/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/errno_text.h"
#include "fmt/format.h"

namespace plx::ingest {

core::Error SysError(std::string_view op, int err) {
  return core::ErrnoError(op, err);
}

#if PLX_LINUX_SOCKETS
// Linux receives several datagrams per call with recvmmsg.
struct DatagramBatch::Headers {
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
};

DatagramBatch::DatagramBatch(size_t count, size_t slotSize)
    : slotSize_(slotSize),
      buffer_(count * slotSize),
      lengths_(count),
      headers_(new Headers{std::vector<mmsghdr>(count), std::vector<iovec>(count)}) {
  for (size_t i = 0; i < count; ++i) {
    // Slot i starts at the offset Datagram(i) reads from: with 2048-byte slots, slot 2 starts at
    // byte 4096. The headers keep raw pointers into buffer_ and iovs, so neither vector may be
    // resized afterwards.
    headers_->iovs[i] = {buffer_.data() + i * slotSize_, slotSize_};
    headers_->msgs[i].msg_hdr = {};
    headers_->msgs[i].msg_hdr.msg_iov = &headers_->iovs[i];
    headers_->msgs[i].msg_hdr.msg_iovlen = 1;
  }
}

DatagramBatch::~DatagramBatch() {
  delete headers_;
}

core::Result<size_t> RecvDatagrams(int fd, DatagramBatch& batch, bool wait) {
  // MSG_WAITFORONE blocks for the first datagram only; with no flag, recvmmsg would wait until
  // every slot is filled.
  const int flags = wait ? MSG_WAITFORONE : MSG_DONTWAIT;
  while (true) {
    int n = ::recvmmsg(fd, batch.headers_->msgs.data(),
                       static_cast<unsigned>(batch.headers_->msgs.size()), flags, nullptr);
    if (n >= 0) {
      // Entries from n onwards keep lengths of an earlier call, so only the first n datagrams may
      // be read.
      for (int i = 0; i < n; ++i) batch.lengths_[i] = batch.headers_->msgs[i].msg_len;
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    // A non-blocking socket with nothing queued ends up here even when `wait` is set.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return SysError("recvmmsg", errno);
  }
}
#else
// The portable form: one datagram per call.
struct DatagramBatch::Headers {};

DatagramBatch::DatagramBatch(size_t count, size_t slotSize)
    : slotSize_(slotSize), buffer_(count * slotSize), lengths_(count), headers_(nullptr) {}

DatagramBatch::~DatagramBatch() = default;

core::Result<size_t> RecvDatagrams(int fd, DatagramBatch& batch, bool wait) {
  const int flags = wait ? 0 : MSG_DONTWAIT;
  while (true) {
    ssize_t n = ::recvfrom(fd, batch.buffer_.data(), batch.slotSize_, flags, nullptr, nullptr);
    if (n >= 0) {
      // An empty datagram gives n == 0 and still counts as one received, so a result of 0 keeps
      // its meaning of nothing waiting.
      batch.lengths_[0] = static_cast<size_t>(n);
      return size_t{1};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return SysError("recvfrom", errno);
  }
}
#endif

bool SetDescriptorFlags(int fd, bool nonBlocking) {
  int fdFlags = ::fcntl(fd, F_GETFD);
  // The current flags are read first so that setting one bit leaves the others as they were.
  if (fdFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) < 0) return false;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int want = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return want == flags || ::fcntl(fd, F_SETFL, want) == 0;
}

Waker::Waker() {
  if (::pipe(fds_) != 0) throw std::runtime_error(SysError("pipe", errno).message());
  SetDescriptorFlags(fds_[0], true);
  // The write end must be non-blocking too, or Wake could block on a full pipe.
  SetDescriptorFlags(fds_[1], true);
}

Waker::~Waker() {
  ::close(fds_[0]);
  ::close(fds_[1]);
}

void Waker::Wake() {
  const char b = 1;
  // A full pipe is already readable, so a failed write loses nothing.
  [[maybe_unused]] ssize_t n = ::write(fds_[1], &b, 1);
}

WaitResult WaitReadable(int fd, const Waker& waker,
                        std::optional<std::chrono::milliseconds> timeout) {
  pollfd fds[2] = {{waker.ReadFd(), POLLIN, 0}, {fd, POLLIN, 0}};
  // The waker comes first in the array so that a negative `fd` can be left out by count, leaving a
  // wait for the waker alone.
  const int nfds = fd >= 0 ? 2 : 1;
  const int ms = timeout ? static_cast<int>(timeout->count()) : -1;
  while (true) {
    int n = ::poll(fds, nfds, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return WaitResult::kTimedOut;
    if (n > 0 && fds[0].revents != 0) return WaitResult::kWoken;
    // Readable, or an error condition that the following receive call reports.
    return WaitResult::kReadable;
  }
}

int AcceptConnection(int listenFd) {
  while (true) {
#if defined(__linux__) || defined(__FreeBSD__)
    // Setting close-on-exec within the accept leaves no gap in which another thread's fork and
    // exec could inherit the socket.
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
#else
    int fd = ::accept(listenFd, nullptr, nullptr);
#endif
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) return -1;
    // Some systems hand out accepted sockets with the listener's non-blocking mode.
    if (!SetDescriptorFlags(fd, false)) {
      // close may overwrite errno, and the caller needs the value from the failed fcntl.
      int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    return fd;
  }
}

}  // namespace plx::ingest
