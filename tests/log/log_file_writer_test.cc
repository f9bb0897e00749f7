/*
 * Exercises a log file writer against real files: creating and appending, rotating by size,
 * pruning old backups, following a file that is moved away, and redirecting standard streams. Most
 * tests prepare a directory, write through the writer, and then compare file names and contents.
 * Backup names depend on the time of rotation, so tests that check them use a manual clock, which
 * starts at 12:30:00 UTC and moves only when a test sets it.
 */
#include "log/log_file_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log/temp_dir.h"
#include "support/manual_clock.h"

namespace plx::log {
namespace {

using std::chrono::system_clock;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr int64_t k20240501T1230 = 1714566600;  // 2024-05-01 12:30:00 UTC
constexpr char kTs1230[] = "20240501.1230";

class LogFileWriterTest : public ::testing::Test {
 protected:
  std::string Name() const { return dir_.File("app.log"); }
  std::string Backup(const std::string& suffix) const { return Name() + "." + suffix; }

  // A writer on app.log whose rotations happen at the test's clock.
  std::unique_ptr<LogFileWriter> Open(Options options) {
    auto w = LogFileWriter::New(Name(), options, clock_);
    EXPECT_TRUE(w.ok()) << w.error().message();
    // A function that returns a value cannot use ASSERT, so a failed open is recorded above and
    // handed on as a null pointer.
    return w.ok() ? std::move(w).value() : nullptr;
  }

  void Write(LogFileWriter& w, const std::string& data) {
    auto n = w.Write(data);
    // ASSERT leaves only this helper; the calling test goes on after a failure.
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(n.value(), data.size());
  }

  void SetClock(int64_t unixSeconds) {
    clock_.Set(system_clock::time_point(std::chrono::seconds(unixSeconds)));
  }

  TempDir dir_;
  test_support::ManualClock clock_{system_clock::time_point(std::chrono::seconds(k20240501T1230))};
};

TEST_F(LogFileWriterTest, NewCreatesTheFileWithMode0640) {
  // Fixing the mask makes the mode independent of the environment: under 077 the file would end up
  // as 0600. The old mask is restored before the first ASSERT, so a failure cannot leave it
  // changed for later tests.
  mode_t old = umask(022);
  auto w = Open({});
  umask(old);
  ASSERT_NE(w, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(Name().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(LogFileWriterTest, NewAppendsToAnExistingFile) {
  WriteFile(Name(), "before\n");
  auto w = Open({});
  Write(*w, "after\n");
  EXPECT_EQ(ReadFile(Name()), "before\nafter\n");
}

TEST_F(LogFileWriterTest, NewReturnsTheOpenErrorWithThePath) {
  WriteFile(dir_.File("plain"), "x");
  struct Case {
    std::string path;
    int err;
  };
  // The first path has no parent directory; the second uses a regular file as one. The two error
  // codes show that the system's own reason reaches the message.
  const Case cases[] = {
      {dir_.File("missing/app.log"), ENOENT},
      {dir_.File("plain/app.log"), ENOTDIR},
  };
  for (const Case& c : cases) {
    auto w = LogFileWriter::New(c.path, {});
    ASSERT_FALSE(w.ok()) << c.path;
    EXPECT_EQ(w.error().message(), "open " + c.path + ": " + std::strerror(c.err));
  }
}

TEST_F(LogFileWriterTest, RotatesWhenTheWriteWouldPassMaxSize) {
  struct Case {
    size_t existing;
    size_t write;
    bool rotates;
  };
  // Bytes already in the file when it is opened count towards the limit: 60 + 40 = 100 stays, 60 +
  // 41 = 101 rotates.
  const Case cases[] = {
      {60, 40, false},  // exactly MaxSize afterwards
      {60, 41, true},
      {0, 100, false},
      {0, 150, true},  // larger than MaxSize: an empty backup, then all in the new file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.existing << " + " << c.write);
    TempDir dir;
    std::string name = dir.File("app.log");
    WriteFile(name, std::string(c.existing, 'o'));
    auto w = LogFileWriter::New(name, {.MaxSize = 100}, clock_);
    ASSERT_TRUE(w.ok());
    std::string data(c.write, 'n');
    ASSERT_TRUE(w.value()->Write(data).ok());
    if (c.rotates) {
      EXPECT_EQ(ReadFile(name + "." + kTs1230), std::string(c.existing, 'o'));
      EXPECT_EQ(ReadFile(name), data);
    } else {
      EXPECT_EQ(dir.Names(), std::vector<std::string>{"app.log"});
      EXPECT_EQ(ReadFile(name), std::string(c.existing, 'o') + data);
    }
  }
}

TEST_F(LogFileWriterTest, MaxSizeZeroOrLessNeverRotates) {
  // The ten writes add up to 10000 bytes, and still no backup may appear.
  for (int64_t maxSize : {0, -1}) {
    TempDir dir;
    auto w = LogFileWriter::New(dir.File("app.log"), {.MaxSize = maxSize});
    ASSERT_TRUE(w.ok());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.value()->Write(std::string(1000, 'x')).ok());
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"app.log"});
    EXPECT_EQ(ReadFile(dir.File("app.log")).size(), 10000u);
  }
}

TEST_F(LogFileWriterTest, ReopensAFileDeletedMovedOrReplacedWhileOpen) {
  struct Case {
    const char* what;
    void (*act)(const std::string& name, const std::string& other);
    const char* wantAtName;
  };
  // An open descriptor follows the file, not its name. Without noticing the change, the writer
  // would put "new" into the deleted, moved or displaced file.
  const Case cases[] = {
      {"deleted", [](const std::string& name, const std::string&) { unlink(name.c_str()); },
       "new\n"},
      {"moved",
       [](const std::string& name, const std::string& other) {
         rename(name.c_str(), other.c_str());
       },
       "new\n"},
      {"replaced",
       [](const std::string& name, const std::string& other) {
         WriteFile(other, "replacement\n");
         rename(other.c_str(), name.c_str());
       },
       "replacement\nnew\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string name = dir.File("app.log");
    std::string other = dir.File("elsewhere");
    auto w = LogFileWriter::New(name, {});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w.value()->Write("old\n").ok());
    c.act(name, other);
    ASSERT_TRUE(w.value()->Write("new\n").ok());
    EXPECT_EQ(ReadFile(name), c.wantAtName);
    // The moved file keeps what it had and must receive nothing further.
    if (std::string(c.what) == "moved") {
      EXPECT_EQ(ReadFile(other), "old\n");
    }
  }
}

TEST_F(LogFileWriterTest, RotationsWithinOneMinuteCountUp) {
  auto w = Open({.MaxSize = 10});
  // Each write fills the file exactly, so the next one would reach 20 bytes and rotates first.
  // Four writes therefore make three backups: a without an index, b as .1, c as .2, while d stays
  // current.
  for (char c : std::string("abcd")) Write(*w, std::string(10, c));
  EXPECT_EQ(ReadFile(Backup(kTs1230)), std::string(10, 'a'));
  EXPECT_EQ(ReadFile(Backup(std::string(kTs1230) + ".1")), std::string(10, 'b'));
  EXPECT_EQ(ReadFile(Backup(std::string(kTs1230) + ".2")), std::string(10, 'c'));
  EXPECT_EQ(ReadFile(Name()), std::string(10, 'd'));

  // A new minute starts again without an index.
  SetClock(k20240501T1230 + 60);
  Write(*w, std::string(10, 'e'));
  // The stamp is the time of the rotation, not of the data: the d bytes were written while the
  // clock stood at 12:30.
  EXPECT_EQ(ReadFile(Backup("20240501.1231")), std::string(10, 'd'));
}

TEST_F(LogFileWriterTest, MaxBackupsKeepsTheNewestAndNeverTouchesOtherFiles) {
  for (const char* b : {"20240430.1200", "20240430.1201", "20240430.1202", "20240430.1203"}) {
    WriteFile(Backup(b), b);
  }
  WriteFile(Backup("old"), "keep me");
  WriteFile(Name(), std::string(10, 'x'));
  auto w = Open({.MaxSize = 10, .MaxBackups = 3});
  Write(*w, "y");
  // The rotation makes a fifth backup; with a limit of 3, the stamps 1200 and 1201 go. The name
  // ending in "old" is not a backup name, so it is neither counted nor removed.
  EXPECT_EQ(dir_.Names(),
            (std::vector<std::string>{"app.log", "app.log.20240430.1202", "app.log.20240430.1203",
                                      "app.log.20240501.1230", "app.log.old"}));
  EXPECT_EQ(ReadFile(Backup(kTs1230)), std::string(10, 'x'));
  EXPECT_EQ(ReadFile(Backup("old")), "keep me");
}

TEST_F(LogFileWriterTest, MaxBackupsRemovesTheLowestIndexOfAMinuteFirst) {
  for (const char* b : {"20240501.1230", "20240501.1230.1", "20240501.1230.2"}) {
    WriteFile(Backup(b), b);
  }
  WriteFile(Name(), std::string(10, 'x'));
  auto w = Open({.MaxSize = 10, .MaxBackups = 2});
  Write(*w, "y");
  // The new backup takes index 3, one past those present. Of the four, the one without an index
  // and .1 count as oldest and are removed.
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"app.log", "app.log.20240501.1230.2",
                                                    "app.log.20240501.1230.3"}));
}

TEST_F(LogFileWriterTest, MaxBackupsZeroKeepsEveryBackup) {
  for (const char* b : {"20240430.1200", "20240430.1201", "20240430.1202", "20240430.1203"}) {
    WriteFile(Backup(b), b);
  }
  auto w = Open({.MaxSize = 10});
  Write(*w, std::string(10, 'a'));
  Write(*w, std::string(10, 'b'));
  Write(*w, std::string(10, 'c'));
  // Four backups were there before, the second and third writes rotate once each, and the current
  // file makes seven.
  EXPECT_EQ(dir_.Names().size(), 4u + 2u + 1u);
}

TEST_F(LogFileWriterTest, NumberingContinuesAfterARestart) {
  WriteFile(Backup(kTs1230), "first");
  WriteFile(Backup(std::string(kTs1230) + ".1"), "second");
  WriteFile(Name(), std::string(10, 'x'));
  auto w = Open({.MaxSize = 10});
  // This writer has made no backups itself, so the next index has to come from the files on disk.
  // Starting over without an index would overwrite "first".
  Write(*w, "y");
  EXPECT_EQ(ReadFile(Backup(std::string(kTs1230) + ".2")), std::string(10, 'x'));
  EXPECT_EQ(ReadFile(Backup(kTs1230)), "first");
  EXPECT_EQ(ReadFile(Backup(std::string(kTs1230) + ".1")), "second");
}

TEST_F(LogFileWriterTest, CapturedDescriptorFollowsTheCurrentFile) {
  struct Case {
    int fd;
    Options options;
  };
  const Case cases[] = {
      {STDERR_FILENO, {.MaxSize = 20, .CaptureStderr = true}},
      {STDOUT_FILENO, {.MaxSize = 20, .CaptureStdout = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fd);
    TempDir dir;
    std::string name = dir.File("app.log");
    // Empties the stdio buffers, so that text printed earlier does not land in the captured file
    // later.
    fflush(nullptr);
    int saved = dup(c.fd);
    ASSERT_GE(saved, 0);
    auto w = LogFileWriter::New(name, c.options, clock_);
    // Results are only stored until the descriptor is restored, because a failure message printed
    // now could go into the log file.
    bool opened = w.ok();
    ssize_t n1 = write(c.fd, "captured\n", 9);
    // The 9 bytes written directly to the descriptor count too: 9 + 15 = 24 passes the limit of
    // 20. The next direct write must then reach the new file, and it does not rotate although it
    // brings the size to 21.
    bool wrote = opened && w.value()->Write(std::string(15, 'w')).ok();  // rotates
    ssize_t n2 = write(c.fd, "after\n", 6);
    // Puts the original stream back before anything is asserted; otherwise later test output would
    // keep going to the log.
    dup2(saved, c.fd);
    close(saved);

    ASSERT_TRUE(opened);
    EXPECT_TRUE(wrote);
    EXPECT_EQ(n1, 9);
    EXPECT_EQ(n2, 6);
    EXPECT_EQ(ReadFile(name + "." + kTs1230), "captured\n");
    EXPECT_EQ(ReadFile(name), std::string(15, 'w') + "after\n");
  }
}

TEST_F(LogFileWriterTest, CloseTwiceReportsInvalidArgumentAndWriteReopens) {
  auto w = Open({});
  Write(*w, "one\n");
  EXPECT_TRUE(w->Close().ok());
  core::Error second = w->Close();
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "invalid argument");
  // Closing is not final: the next write opens the file again and appends, so "one" survives.
  Write(*w, "two\n");
  EXPECT_EQ(ReadFile(Name()), "one\ntwo\n");
}

TEST_F(LogFileWriterTest, WriteReturnsTheOpenErrorWhenTheDirectoryIsGone) {
  std::string sub = dir_.File("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  auto w = LogFileWriter::New(sub + "/app.log", {});
  ASSERT_TRUE(w.ok());
  // The file has to go first, since rmdir refuses a directory that is not empty. The writer still
  // holds a descriptor to the unlinked file, yet the write must report the failed open instead of
  // succeeding where nobody can read it.
  ASSERT_EQ(unlink((sub + "/app.log").c_str()), 0);
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  auto n = w.value()->Write("lost\n");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "open " + sub + "/app.log: " + std::strerror(ENOENT));
}

}  // namespace
}  // namespace plx::log
