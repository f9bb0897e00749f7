// Small helpers shared by the accumulator tests: a logger that keeps its lines, a clock
// the test sets in seconds, observation and key builders, and a temporary directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "accum/aggregator.h"
#include "core/logger.h"
#include "core/observation.h"
#include "core/ts.h"
#include "support/manual_clock.h"

namespace plx::accum::testing {

class RecordingLogger final : public core::Logger {
 public:
  void PrintMessage(std::string_view msg) override { lines.emplace_back(msg); }
  void FatalMessage(std::string_view msg) override { lines.emplace_back(msg); }
  void PanicMessage(std::string_view msg) override { lines.emplace_back(msg); }

  size_t CountStartingWith(std::string_view prefix) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }

  std::vector<std::string> lines;
};

// The test clock, set in whole seconds of wall time (0 at first).
class SecondClock {
 public:
  SecondClock() { Set(0); }
  void Set(uint32_t s) {
    clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(s)));
  }
  core::Clock& Clock() { return clock_; }

 private:
  test_support::ManualClock clock_;
};

inline core::Observation Obs(uint64_t host, std::string name, double value, uint8_t type,
                             uint32_t ts) {
  return core::Observation{host, std::move(name), value, type, core::Ts(ts), 0};
}

inline core::ObservationKey Key(uint64_t host, std::string name) {
  return core::ObservationKey{host, std::move(name)};
}

inline core::DataPoint Pt(double value, uint32_t ts) {
  return core::DataPoint{value, core::Ts(ts)};
}

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "accum-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace plx::accum::testing
