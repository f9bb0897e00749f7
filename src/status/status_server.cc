/*
 * Serves the status document on a Unix socket to the agent's own user and root. Listen opens the
 * socket and starts the accept task, which also calls the sampler about once a second between
 * connections. Each admitted connection gets a detached task running Serve; the others are
 * answered briefly on the accept task by TurnAway. The descriptors in `open_`, guarded by `mu_`,
 * are how Stop knows which detached tasks still use the server: it ends the accept task first,
 * then waits for that set to empty before it closes the rest.
 */
#include "status/status_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/errno_text.h"
#include "core/thread_start.h"
#include "ingest/unix_server.h"
#include "status/protocol.h"

namespace plx::status {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long a refused or surplus peer may take to send its request.
constexpr std::chrono::milliseconds kTurnAwayReadLimit{200};

core::Error SocketError(const std::string& path, std::string_view step, int err) {
  return core::Error("status socket " + path + ": " + std::string(step) + ": " +
                     core::ErrnoText(err));
}

// Never negative, because poll takes a negative time-out as "wait forever".
int MillisLeft(SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool WaitReady(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, MillisLeft(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads up to the first newline; false on a time-out, an early end or an overlong request.
bool ReadRequest(int fd, size_t maxBytes, SteadyTime deadline, std::string& out) {
  char buf[64];
  // The size is tested before each read, so a peer that never sends a newline is cut off soon
  // after `maxBytes`.
  while (out.size() <= maxBytes) {
    if (!WaitReady(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The sockets are non-blocking, so EAGAIN means readiness was reported but nothing could be
    // read; the next wait is still bound by the deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    if (const size_t nl = out.find('\n'); nl != std::string::npos) {
      // Drops the newline and whatever followed it. The length is checked once more because one
      // read can bring up to 64 bytes and so overshoot a small limit.
      out.resize(nl);
      return out.size() <= maxBytes;
    }
  }
  return false;
}

// Gives up silently on a time-out or a lost peer: there is nobody left to tell, and the caller
// closes the descriptor in either case.
void WriteAll(int fd, std::string_view data, SteadyTime deadline) {
  while (!data.empty()) {
    if (!WaitReady(fd, POLLOUT, deadline)) return;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ErrorDocument(std::string_view text) {
  return nlohmann::json{{status::kErrorKey, text}}.dump() + "\n";
}

// A function-local static, so the reference that the constructor stores in `log_` stays valid for
// the server's lifetime.
core::Logger& NopLog() {
  static core::NopLogger nop;
  return nop;
}

}  // namespace

// On success the accept task is already running, so `report` and `sample` may be called from other
// threads before this returns.
core::Result<std::unique_ptr<StatusServer>> StatusServer::Listen(StatusServerOptions options,
                                                                 Report report, Sample sample,
                                                                 core::Logger* logger) {
  const std::string& path = options.path;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return SocketError(path, "mkdir", ec.value());
  // Owner only; the peer check is the guard that does not depend on the mode. A stale
  // socket left by an agent that died is replaced; anything else there is left alone.
  core::Result<int> listening = ingest::ListenUnixStream(path, S_IRUSR | S_IWUSR, 8);
  if (!listening.ok()) return listening.error().Wrap("status socket " + path);
  const int fd = listening.value();
  int wake[2];
  // Non-blocking and close-on-exec: the write in Stop cannot hang, and child programs do not
  // inherit the pipe.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved first, since close and unlink may overwrite errno before the error text is made.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return SocketError(path, "pipe", err);
  }
  // From here the server owns all three descriptors and its destructor releases them. `path`
  // refers into the moved-from options, so later code asks the server for its path.
  std::unique_ptr<StatusServer> server(new StatusServer(
      std::move(options), std::move(report), std::move(sample), logger, fd, wake[0], wake[1]));
  // The task holds a plain pointer to the server; this works because Stop joins it before the
  // object goes away.
  core::Result<core::Thread> accept =
      server->options_.startThread([s = server.get()] { s->AcceptLoop(); }, {});
  // Without its task the server closes its socket again as it goes.
  if (!accept.ok()) return accept.error().Wrap("status socket " + server->Path());
  server->acceptTask_ = std::move(accept).value();
  return server;
}

StatusServer::StatusServer(StatusServerOptions options, Report report, Sample sample,
                           core::Logger* logger, int fd, int wakeRead, int wakeWrite)
    : options_(std::move(options)),
      report_(std::move(report)),
      sample_(std::move(sample)),
      log_(logger != nullptr ? *logger : NopLog()),
      fd_(fd),
      wakeRead_(wakeRead),
      wakeWrite_(wakeWrite) {}

StatusServer::~StatusServer() {
  Stop();
}

// Must not be called from the accept task or from `report_`: it joins the one and waits for the
// connections that run the other.
void StatusServer::Stop() {
  {
    core::MutexLock lk(mu_);
    // A repeated call, such as the destructor's after an explicit Stop, does nothing; otherwise
    // descriptors would be closed twice.
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
  }
  const char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
  // Joined before `open_` is looked at, since only the accept task adds connections: afterwards
  // the set can only shrink.
  if (acceptTask_.joinable()) acceptTask_.join();
  {
    core::MutexLock lk(mu_);
    // Cut short whatever is still being read or written; each task closes its own.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    while (!open_.empty()) connectionsLeft_.Wait(mu_);
  }
  ::close(fd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
  ::unlink(options_.path.c_str());
}

// SO_PEERCRED gives the credentials the kernel recorded when the peer connected, so the client
// cannot choose them. If they cannot be read, the peer is refused.
bool StatusServer::PeerAllowed(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
      (cred.uid == ::geteuid() || cred.uid == 0)) {
    return true;
  }
  bool first = false;
  {
    // The flag is taken under the lock, but the log line is written after it is released, so a
    // slow logger holds up no connection.
    core::MutexLock lk(mu_);
    first = !refusalLogged_;
    refusalLogged_ = true;
  }
  if (first) {
    log_.Printf("status: refused a connection from uid {} pid {} (logged once)", cred.uid,
                cred.pid);
  }
  return false;
}

void StatusServer::AcceptLoop() {
  auto lastSample = std::chrono::steady_clock::now();
  // Takes a first sample at once, so that rates have a starting point before the first second is
  // over.
  if (sample_) sample_();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSample >= std::chrono::seconds(1)) {
      lastSample = now;
      if (sample_) sample_();
    }
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int timeout = MillisLeft(lastSample + std::chrono::seconds(1));
    // The wait ends when the next sample is due. Less than a millisecond left rounds down to 0,
    // which would make the loop spin, so at least 1 is used.
    const int n = ::poll(p, 2, timeout > 0 ? timeout : 1);
    if (n < 0 && errno != EINTR) return;
    // Looked at before the listening socket, so a pending Stop wins over a waiting client.
    if ((p[1].revents & POLLIN) != 0) return;
    if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;

    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    if (!PeerAllowed(conn)) {
      TurnAway(conn, status::kRefused);
      continue;
    }
    bool busy = false;
    {
      core::MutexLock lk(mu_);
      busy = static_cast<int>(open_.size()) >= options_.maxConnections;
      // Registered before its task starts. Were it the other way round, a quick Serve could erase
      // first, and the late insert would leave an entry that Stop waits on forever.
      if (!busy) open_.insert(conn);
    }
    if (busy) {
      TurnAway(conn, status::kBusy);
      continue;
    }
    core::Result<core::Thread> task = options_.startThread([this, conn] { Serve(conn); }, {});
    if (task.ok()) {
      task.value().detach();
      continue;
    }
    {
      core::MutexLock lk(mu_);
      // No Serve will run for this connection, so its entry is taken back here; TurnAway below
      // then answers and closes it.
      open_.erase(conn);
      if (open_.empty()) connectionsLeft_.NotifyAll();
    }
    if (!noTaskLogged_) {
      noTaskLogged_ = true;
      log_.Printf("status: cannot answer a request: {} (logged once)", task.error().message());
    }
    TurnAway(conn, status::kNoTask);
  }
}

void StatusServer::TurnAway(int fd, std::string_view why) {
  // Closing a stream socket with its request unread resets the connection, and the peer
  // may lose the answer with it: take the request first, but wait only briefly, since this
  // runs on the accept task.
  const SteadyTime deadline =
      std::chrono::steady_clock::now() +
      std::min<std::chrono::milliseconds>(options_.ioTimeout, kTurnAwayReadLimit);
  std::string request;
  (void)ReadRequest(fd, options_.maxRequestBytes, deadline, request);
  // Runs even when no request came. With the deadline already passed, WaitReady still polls once
  // with 0, so the short answer goes out if the socket can take it.
  WriteAll(fd, ErrorDocument(why), deadline);
  ::close(fd);
}

void StatusServer::Serve(int fd) {
  // Covers reading, building the report and writing together, so time spent on one is lost to the
  // others.
  const SteadyTime deadline = std::chrono::steady_clock::now() + options_.ioTimeout;
  std::string request;
  // A request that times out, ends early or is too long gets no answer; the connection is just
  // closed.
  if (ReadRequest(fd, options_.maxRequestBytes, deadline, request)) {
    // Compared without the final newline, because ReadRequest has cut it off.
    const std::string_view expected(status::kStatusRequest,
                                    std::strlen(status::kStatusRequest) - 1);
    // `report_` is called without the lock and from several connection tasks at once, so it must
    // be able to run concurrently with itself.
    WriteAll(fd, request == expected ? report_() : ErrorDocument(status::kUnknownRequest),
             deadline);
  }
  // Close and erase happen under one lock. If the entry outlived the close, the kernel could reuse
  // the number and Stop would shut down an unrelated descriptor.
  core::MutexLock lk(mu_);
  ::close(fd);
  open_.erase(fd);
  // Notified while the lock is held: Stop cannot return from its wait, and let the server be
  // destroyed, before this call is done.
  if (open_.empty()) connectionsLeft_.NotifyAll();
}

}  // namespace plx::status
