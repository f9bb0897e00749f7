// Backups of a rotating log file: their names, their time stamps and the listing of
// those on disk. A backup of "app.log" is "app.log.YYYYMMDD.hhmm" (UTC minute of the
// rotation) for the first of a minute and "app.log.YYYYMMDD.hhmm.N" for the N-th
// further one. Stateless; listing reads the directory and ignores its errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace plx::log {

struct BackupInfo {
  std::string ts;     // YYYYMMDD.hhmm
  int64_t index = 0;  // 0 for the first backup of the minute

  friend bool operator==(const BackupInfo&, const BackupInfo&) = default;
};

// The backup time stamp of `t` in UTC: "YYYYMMDD.hhmm".
std::string BackupTimestamp(std::chrono::system_clock::time_point t);

// The file name of backup `b` of the log file `name`.
std::string BackupName(const std::string& name, const BackupInfo& b);

// The backups of `name` found on disk, newest first (larger time stamp first, then
// larger index). Files whose suffix is not a time stamp with an optional index (such as
// "app.log.old"), or whose index does not fit, are not backups. A failing directory
// search gives an empty list.
std::vector<BackupInfo> ListBackups(const std::string& name);

}  // namespace plx::log
