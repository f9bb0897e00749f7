// unixserver: a Unix-domain stream listener serving the binary protocol; messages follow
// one another on a connection, each delimited by its own size field.
//
// Creation (UnixListen): an existing file at the path is replaced only when it is a
// stale socket, one whose connect() is refused because no process listens on it; a
// socket with a live listener, a socket that cannot be probed, or any other kind of file
// (a symbolic link included) is an error and is left alone. The socket file gets mode
// kSocketFileMode (owner and group may send), set between bind() and listen(), so no
// client can connect while the mode is wider.
//
// Tasks: ReceiveGobMessages is the accept loop; each connection gets a task of its own
// (handleBinUnixConn), started through the server's ThreadStarter. At most
// `maxConnections` connections are served at once: one beyond that is refused (accepted
// and closed at once, so its sender sees the end of the stream), and the first refusal
// is logged. A connection whose task cannot be started (the system is out of threads)
// is refused the same way, logged at most once a minute, and the server goes on. A
// connection that sends nothing for `idleTimeout` is closed ("handleBinUnixConn error:
// idle for 5m0s"), so connections left open and silent hold their places, and a thread
// each, no longer than that: a flood of them shuts other senders out for that long at
// most. A connection's place is free again once its "handleBinUnixConn error:" line is
// logged.
// Close closes the listener, shuts every open connection down (its pending read fails),
// waits for the accept loop and the connection tasks, and removes the socket file; it
// always succeeds and a second call does nothing. See server.h for the rest of the
// threading contract.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "core/mutex.h"
#include "core/thread_start.h"
#include "ingest/platform.h"
#include "ingest/server.h"
#include "ingest/wait_group.h"

namespace plx::ingest {

inline constexpr mode_t kSocketFileMode = 0660;
// Local agents hold a handful of connections each; this bounds the threads that
// connecting clients can make the agent start.
inline constexpr size_t kMaxUnixConnections = 256;
// A local agent sends every few seconds at the least; one silent this long has gone away
// without closing, or never meant to send.
inline constexpr std::chrono::milliseconds kUnixIdleTimeout = std::chrono::minutes(5);

struct UnixServerOptions {
  size_t maxConnections = kMaxUnixConnections;               // 0 refuses every connection
  std::chrono::milliseconds idleTimeout = kUnixIdleTimeout;  // 0: never
  core::ThreadStarter startThread = core::StartThread;
};

class unixserver final : public Server {
 public:
  ~unixserver() override;

  core::Error Close() override;
  void ReceiveGobMessages(Incoming& incoming, core::Logger* logger) override;
  // The text protocol is not served here: a programming error ("unimplemented").
  void ReceiveMessages(Incoming& incoming, core::Logger* logger) override;
  // Applies to connections accepted afterwards; 0 or less leaves the system default.
  void SetReadBufferSize(int bytes) override;

  const std::string& filename() const { return filename_; }

 private:
  friend core::Result<std::unique_ptr<unixserver>> UnixListen(const std::string& path,
                                                              UnixServerOptions options);
  unixserver(int listener, std::string filename, UnixServerOptions options);

  // One served connection. fd, shutByServer and finished are guarded by the server's
  // mu_; task is set by the accept loop and joined by the reaper or Close.
  struct Connection {
    int fd = -1;  // -1 once the task has let go of it
    bool shutByServer = false;
    bool finished = false;
    core::Thread task;
  };

  // Serves one accepted connection in a task of its own; false (and the connection
  // closed) when it is refused.
  bool Serve(int fd, Incoming& incoming, core::Logger& log) PLX_EXCLUDES(mu_);
  void handleBinUnixConn(Connection& self, Incoming& incoming, core::Logger& log) PLX_EXCLUDES(mu_);
  // Joins the tasks of connections that have ended.
  void ReapFinishedLocked() PLX_REQUIRES(mu_);

  int listener_;  // -1 after Close
  const std::string filename_;
  const UnixServerOptions options_;
  std::atomic<int> readBuffer_{0};
  WaitGroup wg_;  // the accept loop and every connection task
  Waker waker_;   // wakes the accept loop when Close begins
  core::Mutex mu_;
  bool closing_ PLX_GUARDED_BY(mu_) = false;
  bool limitLogged_ PLX_GUARDED_BY(mu_) = false;
  size_t open_ PLX_GUARDED_BY(mu_) = 0;  // connections being served
  std::list<Connection> conns_ PLX_GUARDED_BY(mu_);
};

// Creates the listener at `path` (see above for an existing file and the mode).
core::Result<std::unique_ptr<unixserver>> UnixListen(const std::string& path,
                                                     UnixServerOptions options = {});

// The listening socket alone, for any Unix stream service: an existing file at `path` is
// treated as for UnixListen, the socket file gets `mode` before listen(), and the
// descriptor is non-blocking and close-on-exec; the caller owns it. Errors name the
// failed step ("listen unix <path>: bind: ...").
core::Result<int> ListenUnixStream(const std::string& path, mode_t mode, int backlog);

}  // namespace plx::ingest
