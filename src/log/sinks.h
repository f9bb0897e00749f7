// Line sinks for a descriptor (standard error at start) and for the rotating log file.
// Each is used under its line writer's lock; failed writes are dropped, since there is
// nowhere left to report them.
#pragma once

#include <memory>
#include <string_view>

#include "log/line_writer.h"
#include "log/log_file_writer.h"

namespace plx::log {

// Writes lines to a descriptor it does not own; the descriptor must outlive the sink.
class FdSink final : public LineSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override;

 private:
  const int fd_;
};

// Writes lines to the log file it owns.
class LogFileSink final : public LineSink {
 public:
  explicit LogFileSink(std::unique_ptr<LogFileWriter> file) : file_(std::move(file)) {}
  void WriteLine(std::string_view line) override { (void)file_->Write(line); }

 private:
  const std::unique_ptr<LogFileWriter> file_;
};

}  // namespace plx::log
