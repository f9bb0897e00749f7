// Sends the process-wide log to a file of a fresh directory and reads it back, so tests
// can check the lines (with their level tags) that a task writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace plx::test_support {

class LogCapture {
 public:
  explicit LogCapture(log::LogLevel level = log::LogLevel::kDebug) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "plx-log-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    path_ = dir_ + "/agent.log";
    EXPECT_TRUE(log::UseLogfile(path_).ok());
    log::SetLevel(level);
  }
  ~LogCapture() {
    log::SetLevel(log::LogLevel::kInfo);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line that contains `containing`.
  std::vector<std::string> Lines(std::string_view containing) const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find(containing) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace plx::test_support
