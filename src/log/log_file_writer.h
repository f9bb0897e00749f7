// LogFileWriter: appends to one named log file. Before every write it checks the name
// on disk: a file deleted, moved away or replaced is reopened under the name, and a
// write that would push the file past Options::MaxSize first renames it to a backup
// stamped with the UTC minute (see log/backups.h), keeping at most MaxBackups backups.
// After every open it can point the process's standard error and standard output at
// the file, so that whatever they carry lands in the log too.
//
// Threads: none of its own; the single user serialises calls (the line writer calls
// Write under its lock). Errors: open and status errors are returned; errors of
// listing, deleting and renaming backups and of redirecting descriptors are ignored
// (a failed rename leaves the old file in place and the next open appends to it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "log/backups.h"

namespace plx::log {

struct Options {
  int64_t MaxSize = 0;         // bytes; a write that would exceed it rotates first; <= 0: never
  int MaxBackups = 0;          // the most backups kept; <= 0: keep all
  bool CaptureStderr = false;  // after every open, descriptor 2 refers to the file
  bool CaptureStdout = false;  // the same for descriptor 1
};

class LogFileWriter {
 public:
  // Opens (creating with mode 0640) `name` for appending. `clock` gives the (wall-clock)
  // rotation time; it must outlive the writer.
  static core::Result<std::unique_ptr<LogFileWriter>> New(std::string name, Options options,
                                                          core::Clock& clock = core::SystemClock());
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Checks the file (reopening or rotating as needed), then writes all of `data`.
  // Returns the count written, or the error of the check or the write.
  core::Result<size_t> Write(std::string_view data);

  // Closes the file and returns the close error; with no file open returns the error
  // "invalid argument". A later Write opens the file again.
  core::Error Close();

  const std::string& name() const { return name_; }

 private:
  LogFileWriter(std::string name, Options options, core::Clock& clock);

  // Makes sure a file fit for a write of `coming` bytes is open.
  core::Error Check(size_t coming);
  core::Error Open();
  void CloseQuietly();
  void Rotate(std::chrono::system_clock::time_point now);

  const std::string name_;
  const Options options_;
  core::Clock& clock_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::optional<BackupInfo> last_;  // the last backup made or found; none before rotating
};

}  // namespace plx::log
