#include "ingest/unix_server.h"

#if PLX_HAVE_UNIX_SOCKETS

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "core/errno_text.h"
#include "core/textfmt.h"
#include "core/thread_start.h"
#include "ingest/bin_proto.h"
#include "ingest/stream_framing.h"

namespace plx::ingest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAcceptErrorLogInterval = std::chrono::seconds(60);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(500);
// The error a connection reports when Close shut it down.
constexpr const char* kErrConnClosedByServer = "use of closed network connection";

core::Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return core::Error(fmt::format("unix socket path is empty or too long: {}", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Clears the way for a new socket at `path`: nothing there is fine, a stale socket is
// removed, anything else is an error.
core::Error RemoveStaleSocket(const std::string& path, const sockaddr_un& addr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return SysError("stat " + path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) {
    return core::Error(fmt::format("file exists and is not a socket: {}", path));
  }
  int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (probe < 0) return SysError("socket", errno);
  SetDescriptorFlags(probe, true);  // a live listener with a full backlog must not block us
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(probe);
  if (rc == 0) {
    return core::Error(fmt::format("socket is in use by a running listener: {}", path));
  }
  if (err != ECONNREFUSED) return SysError("probe existing socket " + path, err);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return SysError("remove stale socket " + path, errno);
  }
  return {};
}

// Reads a served connection. Its receive time-out is the idle time-out, so a read that
// waits that long ends the connection as idle.
class ConnectionReader final : public core::ByteReader {
 public:
  ConnectionReader(int fd, std::chrono::milliseconds idleTimeout)
      : fd_(fd), idleTimeout_(idleTimeout) {}

  core::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return core::Error("idle for " + core::FormatDuration(idleTimeout_));
      }
      return core::ErrnoError("read", errno);
    }
  }

 private:
  const int fd_;
  const std::chrono::milliseconds idleTimeout_;
};

// Sets the receive time-out of `fd`; false with errno set when the system refuses.
bool SetIdleTimeout(int fd, std::chrono::milliseconds timeout) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(seconds.count());
  tv.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(timeout - seconds).count());
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

}  // namespace

core::Result<int> ListenUnixStream(const std::string& path, mode_t mode, int backlog) {
  const std::string prefix = "listen unix " + path;
  auto addr = UnixAddress(path);
  if (!addr.ok()) return addr.error();
  if (core::Error err = RemoveStaleSocket(path, addr.value())) return err;

  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return SysError("socket", errno).Wrap(prefix);
  auto fail = [&](const char* op, bool bound) {
    core::Error err = SysError(op, errno).Wrap(prefix);
    ::close(fd);
    if (bound) ::unlink(path.c_str());
    return err;
  };
  // Non-blocking: the accept loop polls first, and a connection that went away in
  // between must not block accept().
  if (!SetDescriptorFlags(fd, true)) return fail("fcntl", false);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.value()), sizeof addr.value()) != 0) {
    return fail("bind", false);
  }
  // Nobody can connect before listen(), so the mode is narrowed before anyone can use it.
  if (::chmod(path.c_str(), mode) != 0) return fail("chmod", true);
  if (::listen(fd, backlog) != 0) return fail("listen", true);
  return fd;
}

core::Result<std::unique_ptr<unixserver>> UnixListen(const std::string& path,
                                                     UnixServerOptions options) {
  core::Result<int> fd = ListenUnixStream(path, kSocketFileMode, SOMAXCONN);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<unixserver>(new unixserver(fd.value(), path, std::move(options)));
}

unixserver::unixserver(int listener, std::string filename, UnixServerOptions options)
    : listener_(listener), filename_(std::move(filename)), options_(std::move(options)) {}

unixserver::~unixserver() {
  Close();
}

void unixserver::SetReadBufferSize(int bytes) {
  readBuffer_.store(bytes);
}

void unixserver::ReceiveMessages(Incoming&, core::Logger*) {
  throw core::ProgrammingError("unimplemented");
}

core::Error unixserver::Close() {
  {
    core::MutexLock lk(mu_);
    if (closing_) return {};
    closing_ = true;
    // Ends every pending read; the descriptors themselves are closed by their tasks.
    for (Connection& c : conns_) {
      if (c.fd >= 0 && !c.shutByServer) {
        c.shutByServer = true;
        ::shutdown(c.fd, SHUT_RDWR);
      }
    }
  }
  waker_.Wake();  // the accept loop leaves
  wg_.Wait();
  std::list<Connection> ended;
  {
    core::MutexLock lk(mu_);
    ended.swap(conns_);
  }
  for (Connection& c : ended) {
    if (c.task.joinable()) c.task.join();
  }
  ::close(listener_);
  listener_ = -1;
  ::unlink(filename_.c_str());
  return {};
}

void unixserver::ReapFinishedLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->finished) {
      it->task.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void unixserver::ReceiveGobMessages(Incoming& incoming, core::Logger* logger) {
  core::Logger& log = detail::OrNop(logger);
  {
    core::MutexLock lk(mu_);
    if (closing_) return;
    wg_.Add(1);
  }
  // Close waits for this loop, so it must count as left on every way out.
  struct Leave {
    WaitGroup& wg;
    ~Leave() { wg.Done(); }
  } leave{wg_};
  std::optional<Clock::time_point> lastAcceptLogged;
  std::optional<Clock::time_point> lastStartLogged;
  auto due = [](std::optional<Clock::time_point>& last) {
    const Clock::time_point now = Clock::now();
    if (last && now - *last <= kAcceptErrorLogInterval) return false;
    last = now;
    return true;
  };
  while (true) {
    if (WaitReadable(listener_, waker_) == WaitResult::kWoken) break;
    int fd = AcceptConnection(listener_);
    if (fd < 0) {
      const int err = errno;
      // Nothing to accept after all (the client left again); not an error.
      if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) continue;
      if (due(lastAcceptLogged)) {
        log.Printf("UnixServer.ReceiveBinaryMessages: accept error for {} : {}", filename_,
                   core::ErrnoText(err));
      }
      if (WaitReadable(-1, waker_, kAcceptRetryDelay) == WaitResult::kWoken) break;
      continue;
    }
    if (options_.idleTimeout.count() > 0 && !SetIdleTimeout(fd, options_.idleTimeout)) {
      // Unwatched, a silent connection could hold its place for good.
      log.Println("error setting idle time-out for connection:",
                  SysError("setsockopt", errno).message());
      ::close(fd);
      continue;
    }
    if (int size = readBuffer_.load(); size > 0) {
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
        log.Println("error setting receive buffer for connection:",
                    SysError("setsockopt", errno).message());
      }
    }
    core::Error refused;
    {
      core::MutexLock lk(mu_);
      if (closing_) {
        ::close(fd);
        break;
      }
      ReapFinishedLocked();
      if (open_ >= options_.maxConnections) {
        ::close(fd);
        if (!limitLogged_) {
          limitLogged_ = true;
          log.Printf(
              "UnixServer.ReceiveBinaryMessages: {} connections open on {}; refusing new ones "
              "until one ends",
              open_, filename_);
        }
        continue;
      }
      // Registered and started under the lock: Close either finds the connection here
      // and shuts it down, or has already set closing_ above.
      Connection& conn = conns_.emplace_back();
      conn.fd = fd;
      wg_.Add(1);
      core::Result<core::Thread> started(core::Error("not started"));
      try {
        started = options_.startThread(
            [this, &conn, &incoming, &log] { handleBinUnixConn(conn, incoming, log); },
            {core::kSmallStackBytes});
      } catch (...) {
        // Not counted, so that Close does not wait for a task that never ran.
        conns_.pop_back();
        wg_.Done();
        ::close(fd);
        throw;
      }
      if (started.ok()) {
        conn.task = std::move(started).value();
        ++open_;
      } else {
        conns_.pop_back();
        wg_.Done();
        ::close(fd);
        refused = started.error();
      }
    }
    if (refused && due(lastStartLogged)) {
      log.Printf("UnixServer.ReceiveBinaryMessages: connection refused on {} : {}", filename_,
                 refused.message());
    }
  }
  log.Println("UnixServer.ReceiveBinaryMessages: listener closed; exiting");
}

void unixserver::handleBinUnixConn(Connection& self, Incoming& incoming, core::Logger& log) {
  int fd;
  {
    core::MutexLock lk(mu_);
    fd = self.fd;
  }
  ConnectionReader reader(fd, options_.idleTimeout);
  std::vector<uint8_t> buffer(kMaxBinaryMessage);
  core::Error ended;
  while (true) {
    core::Result<size_t> n = getBinaryMsg(reader, buffer);
    if (!n.ok()) {
      ended = n.error();
      break;
    }
    if (n.value() == 0) continue;
    metric::ObservationBatch batch;
    size_t nonFinite = 0;
    core::Error err = decodeObservationsBin(std::span(buffer).first(n.value()), batch, &nonFinite);
    MoveTimestamps(batch, 0, SenderStampShift());
    Count(1, err ? 0 : batch.size());
    if (err) {
      log.Println("handleBinUnixConn:", err.message());
      continue;
    }
    if (nonFinite > 0) log.Println("handleBinUnixConn:", NonFiniteDroppedText(nonFinite));
    incoming.Send(std::move(batch));
  }
  {
    // Close shuts down only descriptors still registered, so this one can be closed
    // (and its number reused) once it is let go here.
    core::MutexLock lk(mu_);
    if (self.shutByServer) ended = core::Error(kErrConnClosedByServer);
    self.fd = -1;
    --open_;
  }
  ::close(fd);
  log.Println("handleBinUnixConn error:", ended.message());
  {
    core::MutexLock lk(mu_);
    self.finished = true;
  }
  wg_.Done();
}

}  // namespace plx::ingest

#endif  // PLX_HAVE_UNIX_SOCKETS
