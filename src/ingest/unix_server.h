// UnixServer: a Unix-domain stream listener serving the binary protocol; messages follow
// one another on a connection, each delimited by its own size field.
//
// Creation (UnixListen): an existing file at the path is replaced only when it is a
// stale socket, one whose connect() is refused because no process listens on it; a
// socket with a live listener, a socket that cannot be probed, or any other kind of file
// (a symbolic link included) is an error and is left alone. The socket file gets mode
// kSocketFileMode (owner and group may send), set between bind() and listen(), so no
// client can connect while the mode is wider.
//
// Tasks: ReceiveGobMessages is the accept loop; each connection gets a task
// (handleBinUnixConn) and a watcher that shuts the connection down once `quit` closes.
// `wg` counts the accept loop and the connection tasks. Close closes the listener and
// `quit`, waits for `wg`, and removes the socket file; it always succeeds and a second
// call does nothing. See server.h for the rest of the threading contract.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/chan.h"
#include "ingest/platform.h"
#include "ingest/server.h"
#include "ingest/wait_group.h"

namespace plx::ingest {

inline constexpr mode_t kSocketFileMode = 0660;

class UnixServer final : public Server {
 public:
  ~UnixServer() override;

  core::Error Close() override;
  void ReceiveGobMessages(Incoming& incoming, core::Logger* logger) override;
  // The text protocol is not served here: a programming error ("unimplemented").
  void ReceiveMessages(Incoming& incoming, core::Logger* logger) override;
  // Applies to connections accepted afterwards; 0 or less leaves the system default.
  void SetReadBufferSize(int bytes) override;

  const std::string& filename() const { return filename_; }

 private:
  friend core::Result<std::unique_ptr<UnixServer>> UnixListen(const std::string& path);
  UnixServer(int listener, std::string filename);

  struct Connection {
    std::thread task;
    std::atomic<bool> finished{false};
  };

  void handleBinUnixConn(int fd, Incoming& incoming, core::Logger& log, Connection& self);
  // Joins the tasks of connections that have ended. Caller holds mu_.
  void ReapFinishedLocked();

  int listener_;  // -1 after Close
  const std::string filename_;
  std::atomic<int> readBuffer_{0};
  const std::shared_ptr<core::Chan<core::Unit>> quit_;
  WaitGroup wg_;
  Waker waker_;  // wakes the accept loop when Close begins
  std::mutex mu_;
  bool closing_ = false;         // guarded by mu_
  std::list<Connection> conns_;  // guarded by mu_
};

// Creates the listener at `path` (see above for an existing file and the mode).
core::Result<std::unique_ptr<UnixServer>> UnixListen(const std::string& path);

}  // namespace plx::ingest
