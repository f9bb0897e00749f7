// S3rverPeer: the S3-compatible object store of the test peers (tests/peers, npm s3rver)
// as a child process on 127.0.0.1, with one bucket, kBucket, created at start and its
// files in a directory of its own that is removed again at the end.
//
// The store accepts any credentials, and runs with mismatched signatures allowed: its own
// check leaves the date line out of what it signs. Signatures are checked by the verifying
// server of tests/archive/s3_test.cc instead.
// Ownership: the destructor stops (SIGTERM) and reaps the process. One thread uses it.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.h"

extern char** environ;

namespace plx::test_support {

class S3rverPeer {
 public:
  static constexpr char kBucket[] = "plx-archive";
  // Any key and secret are accepted.
  static constexpr char kAccessKey[] = "S3RVER";
  static constexpr char kSecretKey[] = "S3RVER";

  // Starts the store with its files in `dir` (created; removed by the destructor).
  explicit S3rverPeer(std::filesystem::path dir) : dir_(std::move(dir)) {
    const char* src = std::getenv("PLX_SOURCE_DIR");
    bin_ = std::string(src ? src : ".") + "/tests/peers/node_modules/.bin/s3rver";
    std::filesystem::create_directories(dir_);
    port_ = UnusedTcpPort();
    std::vector<std::string> args = {bin_,
                                     "-d",
                                     dir_.string(),
                                     "-a",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port_),
                                     "--silent",
                                     "--allow-mismatched-signatures",
                                     "--configure-bucket",
                                     kBucket};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~S3rverPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  S3rverPeer(const S3rverPeer&) = delete;
  S3rverPeer& operator=(const S3rverPeer&) = delete;

  bool Installed() const { return std::filesystem::exists(bin_); }
  // Waits up to 15 s until the store answers.
  bool WaitReady() {
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      httplib::Client c("127.0.0.1", port_);
      if (auto r = c.Get("/")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  int port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The keys in the bucket (the first thousand), or nothing when the listing fails.
  std::optional<std::vector<std::string>> Keys() const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get(std::string("/") + kBucket + "?list-type=2");
    if (!r || r->status != 200) return std::nullopt;
    pugi::xml_document doc;
    if (!doc.load_string(r->body.c_str())) return std::nullopt;
    std::vector<std::string> keys;
    for (pugi::xml_node c : doc.document_element().children("Contents"))
      keys.emplace_back(c.child_value("Key"));
    return keys;
  }
  // One object's bytes, or nothing when it cannot be read.
  std::optional<std::string> Get(const std::string& key) const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/" + std::string(kBucket) + "/" + key);
    if (!r || r->status != 200) return std::nullopt;
    return r->body;
  }

 private:
  std::filesystem::path dir_;
  std::string bin_;
  int port_ = 0;
  pid_t pid_ = 0;
};

}  // namespace plx::test_support
