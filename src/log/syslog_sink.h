// SyslogSink: writes each line to the local system log through syslog(3), tagged with
// the program name and the process id, at informational severity of the user facility
// (the system log stamps its own time, so writers using it drop date and time).
// Threads: syslog(3) is thread-safe; the line writer serialises calls anyway.
// Errors: opening fails when the local log socket accepts no connection; failed
// writes are dropped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "log/line_writer.h"

namespace plx::log {

// The platform's local log socket.
std::string SystemLogSocket();

class SyslogSink final : public LineSink {
 public:
  // Checks that `socketPath` accepts a connection, then opens the system log with
  // `tag`. The error names the path and the reason.
  static core::Result<std::unique_ptr<SyslogSink>> Open(const std::string& tag,
                                                        const std::string& socketPath);

  void WriteLine(std::string_view line) override;

 private:
  SyslogSink() = default;
};

}  // namespace plx::log
