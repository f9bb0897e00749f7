// StatusServer: the agent's local status socket. It listens on a Unix stream socket
// created with mode 0600 and answers one request per connection with the document its
// `report` builds, then closes. A peer whose credentials name neither the agent's user
// nor root is refused with status::kRefused (logged once per server). Reads and writes
// are bounded in size and time (`ioTimeout` for the whole exchange), and at most
// `maxConnections` are served at once; more are told status::kBusy. A request that gets no
// task of its own (the system has no thread left) is told status::kNoTask, logged once per
// server, and the server goes on. `sample` runs about once a second on the accept task, so
// that rates can be measured between requests.
//
// Ownership: the server owns its socket file (a stale socket at the path is replaced; any
// other file there is an error) and removes it on Stop. `report` and `sample` must stay
// valid until Stop has returned.
// Threads: an accept task of its own and one short-lived task per connection. Stop (also
// run by the destructor) wakes them, cuts open connections short and returns once none is
// left. `report` runs on the connection tasks, possibly several at once.
// Errors: Listen returns the socket layer's failure as "status socket <path>: <step>:
// <system message>", and a refused accept task as "status socket <path>: start thread: ...".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/logger.h"
#include "core/mutex.h"
#include "core/thread_start.h"

namespace plx::status {

struct StatusServerOptions {
  std::string path;
  std::chrono::milliseconds ioTimeout{2000};
  int maxConnections = 4;
  // Requests longer than this are not answered.
  size_t maxRequestBytes = 64;
  // Starts the accept task and the connection tasks.
  core::ThreadStarter startThread = core::StartThread;
};

class StatusServer {
 public:
  using Report = std::function<std::string()>;
  using Sample = std::function<void()>;

  // `logger` (null: nothing is logged) must outlive the server.
  static core::Result<std::unique_ptr<StatusServer>> Listen(StatusServerOptions options,
                                                            Report report, Sample sample,
                                                            core::Logger* logger);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  void Stop() PLX_EXCLUDES(mu_);
  const std::string& Path() const { return options_.path; }

 private:
  StatusServer(StatusServerOptions options, Report report, Sample sample, core::Logger* logger,
               int fd, int wakeRead, int wakeWrite);

  void AcceptLoop() PLX_EXCLUDES(mu_);
  void Serve(int fd) PLX_EXCLUDES(mu_);
  // Answers `why` as an error and closes, on the accept task.
  void TurnAway(int fd, std::string_view why);
  // Whether the peer on `fd` may ask; logs the first refusal.
  bool PeerAllowed(int fd);

  const StatusServerOptions options_;
  const Report report_;
  const Sample sample_;
  core::Logger& log_;
  const int fd_;
  const int wakeRead_;
  const int wakeWrite_;
  core::Thread acceptTask_;

  core::Mutex mu_;
  core::CondVar connectionsLeft_;
  bool stopping_ PLX_GUARDED_BY(mu_) = false;
  bool stopped_ PLX_GUARDED_BY(mu_) = false;
  std::set<int> open_ PLX_GUARDED_BY(mu_);
  bool refusalLogged_ PLX_GUARDED_BY(mu_) = false;
  bool noTaskLogged_ = false;  // accept task only
};

}  // namespace plx::status
