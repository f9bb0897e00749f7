// Test support: an in-process HTTP or HTTPS server on 127.0.0.1 with an ephemeral port,
// a thread-safe log of the requests its handlers saw, and a certificate made for the test.
//
// Register handlers on http() before Start(); Start() returns once the server accepts
// connections; Stop() (or the destructor) ends it and joins its thread.
// Threads: handlers run on the server's worker threads; RequestLog is safe from any.
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace plx::testing {

class LoopbackServer {
 public:
  // Plain HTTP.
  LoopbackServer();
  // HTTPS with a certificate and key in PEM files.
  LoopbackServer(const std::string& cert_file, const std::string& key_file);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http() { return *server_; }
  // Binds and starts serving; returns the port.
  int Start();
  void Stop();
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string Url() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

struct SeenRequest {
  std::string method;
  std::string path;  // without the query
  std::string query;
  httplib::Headers headers;
  std::string body;  // as the server handed it to the handler (gzip bodies already inflated)

  std::string Header(const std::string& name) const;
};

class RequestLog {
 public:
  void Add(const httplib::Request& req);
  std::vector<SeenRequest> All() const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// A self-signed certificate for "localhost" and 127.0.0.1, with its key, written as PEM
// files into a fresh directory under the system's temporary directory.
struct TestCert {
  std::string dir;
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
};
core::Result<TestCert> MakeTestCert();
// Removes the directory of a TestCert.
void RemoveTestCert(const TestCert& cert);

}  // namespace plx::testing
