/*
 * Pins down how rotated log files are named and found again: a UTC minute stamp, a file name built
 * from stamp and index, and a directory listing that parses such names back. The listing tests
 * create real files in a temporary directory and compare the whole result, so the order counts as
 * much as the membership.
 */
#include "log/backups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/temp_dir.h"

namespace plx::log {
namespace {

using std::chrono::system_clock;
using testing::TempDir;
using testing::WriteFile;

system_clock::time_point At(int64_t unixSeconds) {
  return system_clock::time_point(std::chrono::seconds(unixSeconds));
}

TEST(BackupTimestampTest, UtcMinuteZeroPadded) {
  struct Case {
    int64_t unixSeconds;
    const char* want;
  };
  // Seconds are cut off, not rounded: 1714566659 is 12:30:59 and still gives 1230.
  const Case cases[] = {
      {0, "19700101.0000"},
      {1714566659, "20240501.1230"},  // 2024-05-01 12:30:59 UTC
      {1735689599, "20241231.2359"},  // 2024-12-31 23:59:59 UTC
      {1709251200, "20240301.0000"},  // 2024-03-01 00:00:00 UTC, after a leap day
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupTimestamp(At(c.unixSeconds)), c.want) << c.unixSeconds;
  }
}

TEST(BackupNameTest, IndexOnlyAboveZero) {
  EXPECT_EQ(BackupName("/var/log/app.log", {"20240501.1230", 0}), "/var/log/app.log.20240501.1230");
  EXPECT_EQ(BackupName("/var/log/app.log", {"20240501.1230", 1}),
            "/var/log/app.log.20240501.1230.1");
  EXPECT_EQ(BackupName("app.log", {"20240501.1230", 12}), "app.log.20240501.1230.12");
}

TEST(ListBackupsTest, KeepsOnlyWellFormedSuffixesNewestFirst) {
  TempDir dir;
  const char* files[] = {
      "app.log",
      "app.log.20240501.1230",
      "app.log.20240501.1230.1",
      "app.log.20240501.1230.10",
      "app.log.20240501.1231",
      "app.log.20240430.2359.5",
      // Not backups of app.log:
      "app.log.old",
      "app.log.2024050.1230",
      "app.log.20240501.12301",
      "app.log.20240501.1230.x",
      "app.log.20240501.1230.1.gz",
      "app.log.20240501.1230.99999999999999999999999",  // index does not fit
      "app.log.2024O501.1230",
      "other.log.20240501.1230",
      "app.logx.20240501.1230",
  };
  for (const char* f : files) WriteFile(dir.File(f), "x");

  // The stamp decides first, then the higher index. A name without an index reads back as index 0,
  // so it comes last within its minute.
  const std::vector<BackupInfo> want = {
      {"20240501.1231", 0}, {"20240501.1230", 10}, {"20240501.1230", 1},
      {"20240501.1230", 0}, {"20240430.2359", 5},
  };
  EXPECT_EQ(ListBackups(dir.File("app.log")), want);
}

TEST(ListBackupsTest, PatternCharactersInTheNameMatchOnlyThemselves) {
  TempDir dir;
  // Read as a glob, app[1].log would match app1.log and miss the file that really has brackets in
  // its name.
  WriteFile(dir.File("app[1].log.20240501.1230"), "x");
  WriteFile(dir.File("app1.log.20240501.1231"), "x");
  WriteFile(dir.File("app*.log.20240501.1232"), "x");
  const std::vector<BackupInfo> want = {{"20240501.1230", 0}};
  EXPECT_EQ(ListBackups(dir.File("app[1].log")), want);
}

TEST(ListBackupsTest, NothingToListGivesEmpty) {
  TempDir dir;
  EXPECT_TRUE(ListBackups(dir.File("app.log")).empty());
  // Here even the directory does not exist, and the result is still an empty list.
  EXPECT_TRUE(ListBackups(dir.File("missing/app.log")).empty());
}

}  // namespace
}  // namespace plx::log
