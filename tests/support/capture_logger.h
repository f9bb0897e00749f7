// A core logger that keeps every printed line, for tests that check what a component logs.
// Safe from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logger.h"

namespace plx::test_support {

class CaptureLogger final : public core::Logger {
 public:
  void PrintMessage(std::string_view msg) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(msg);
  }
  void FatalMessage(std::string_view msg) override { PrintMessage(msg); }
  void PanicMessage(std::string_view msg) override { PrintMessage(msg); }
  void WarnMessageAt(std::string_view msg, const std::source_location&) override {
    PrintMessage(msg);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Waits up to `limit` until at least n lines were logged; returns the lines.
  std::vector<std::string> WaitForLines(size_t n,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Lines().size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return Lines();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace plx::test_support
