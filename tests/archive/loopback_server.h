// An in-process HTTP server on 127.0.0.1 (any free port) for the object-store tests.
// Handlers are registered on `http` before Start(); the server stops when destroyed.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace plx::archive::test_support {

class LoopbackServer {
 public:
  void Start() {
    port_ = http.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    http.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }

  httplib::Server http;

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace plx::archive::test_support
