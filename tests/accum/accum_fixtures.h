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
#include "core/ts.h"
#include "metric/observation.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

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

inline metric::Observation Obs(uint64_t host, std::string name, double value, uint8_t type,
                               uint32_t ts) {
  return metric::Observation{host, std::move(name), value, type, core::Ts(ts), 0};
}

inline metric::ObservationKey Key(uint64_t host, std::string name) {
  return metric::ObservationKey{host, std::move(name)};
}

inline metric::DataPoint Pt(double value, uint32_t ts) {
  return metric::DataPoint{value, core::Ts(ts)};
}

// A fresh directory under the system's temporary directory, removed with its contents.
using test_support::TempDir;

}  // namespace plx::accum::testing
