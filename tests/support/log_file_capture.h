// LogFileCapture: points the process-wide log at a file in a fresh temporary directory for
// the length of a test and reads back what was written, for tests that check the exact
// lines a component logs through the real log writer. The directory is removed when the
// capture is destroyed; the log is left pointing at the removed file, as a test that does
// not set it up again should not log. One test thread uses it; the log is process-wide,
// so tests using it must not run concurrently within one process (gtest does not).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "log/log.h"

namespace plx::test_support {

class LogFileCapture {
 public:
  LogFileCapture() = default;
  LogFileCapture(const LogFileCapture&) = delete;
  LogFileCapture& operator=(const LogFileCapture&) = delete;
  ~LogFileCapture() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  // Creates the directory (/tmp/<prefix>XXXXXX) and makes the log write to agent.log in it
  // at `level`. Call once, from SetUp.
  core::Error Start(const std::string& prefix, log::LogLevel level) {
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return core::Error("cannot create a log directory");
    dir_ = tmpl;
    if (auto err = log::UseLogfile(dir_ + "/agent.log"); !err.ok()) return err;
    log::SetLevel(level);
    return {};
  }

  // The log lines written since the last call.
  std::vector<std::string> NewLines() {
    std::ifstream in(dir_ + "/agent.log");
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::vector<std::string> fresh(all.begin() + static_cast<long>(std::min(seen_, all.size())),
                                   all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  std::string dir_;
  size_t seen_ = 0;
};

// The lines among `lines` that contain `part`.
inline std::vector<std::string> LinesWith(const std::vector<std::string>& lines,
                                          std::string_view part) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace plx::test_support
