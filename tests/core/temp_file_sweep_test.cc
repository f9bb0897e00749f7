// Tests of RemoveAbandonedTempFiles with real files: what a writer killed during
// WriteFileAtomically leaves is removed, and nothing else is.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/byte_stream.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace plx::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;

// The stream is a temporary, so the file is written and closed by the end of the statement and
// nothing holds it when a sweep runs.
void Touch(const std::string& path, const std::string& content = "x") {
  std::ofstream(path, std::ios::binary) << content;
}

// A name created in the target's directory and whether the sweep must remove it. Removal takes the
// target's own name, then ".tmp.", then exactly 16 lower-case hex digits, with nothing before or
// after.
struct NameCase {
  const char* name;
  bool removed;
};

// Beside the save file "aggregator.dat".
constexpr NameCase kNames[] = {
    {"aggregator.dat.tmp.0123456789abcdef", true},
    {"aggregator.dat.tmp.ffffffff00000000", true},
    {"aggregator.dat", false},                           // the state itself
    {"aggregator.dat.tmp.0123456789ABCDEF", false},      // upper-case digits
    {"aggregator.dat.tmp.0123456789abcde", false},       // 15 digits
    {"aggregator.dat.tmp.0123456789abcdef0", false},     // 17 digits
    {"aggregator.dat.tmp.0123456789abcdeg", false},      // not hex
    {"aggregator.dat.tmp.0123456789abcdef.bak", false},  // something after
    {"aggregator.dat.tmp-0123456789abcdef", false},      // another separator
    {"aggregator.dat.TMP.0123456789abcdef", false},      // another infix
    {"aggregator.dat.tmp.", false},                      // no digits
    {"other.dat.tmp.0123456789abcdef", false},           // another file's
    {"xaggregator.dat.tmp.0123456789abcdef", false},     // longer base
    {"aggregator.da.tmp.0123456789abcdef", false},       // shorter base
    {"gregator.dat.tmp.0123456789abcdef", false},        // a tail of the base
    {"aggregator.dat.tmp.0123456789abcdef.tmp.0123456789abcdef", false},
};

// Fills one directory with names that match, names that nearly match and entries of other kinds,
// sweeps once, then compares both the reported paths and what is left in the directory.
TEST(RemoveAbandonedTempFiles, RemovesExactlyTheWritersNamesBesideTheTarget) {
  test_support::TempDir dir;
  const std::string target = dir.File("aggregator.dat");
  std::vector<std::string> removed, kept;
  for (const NameCase& c : kNames) {
    Touch(dir.File(c.name));
    (c.removed ? removed : kept).push_back(c.name);
  }
  // Names of the right shape that are not a writer's regular file: a directory (with a
  // file inside), a symbolic link to a file elsewhere, a FIFO, and a file one level down.
  const std::string asDir = "aggregator.dat.tmp.1111111111111111";
  ASSERT_TRUE(std::filesystem::create_directory(dir.File(asDir)));
  Touch(dir.File(asDir + "/inside"));
  test_support::TempDir elsewhere;
  Touch(elsewhere.File("target"), "keep me");
  const std::string asLink = "aggregator.dat.tmp.2222222222222222";
  // The file behind the link is read again at the end, so the test would notice if the sweep had
  // followed the link and changed or removed it.
  std::filesystem::create_symlink(elsewhere.File("target"), dir.File(asLink));
  const std::string asFifo = "aggregator.dat.tmp.5555555555555555";
  // Opening a FIFO for reading normally blocks until a writer comes, so a sweep that simply opened
  // each matching name would hang here.
  ASSERT_EQ(::mkfifo(dir.File(asFifo).c_str(), 0600), 0);
  ASSERT_TRUE(std::filesystem::create_directory(dir.File("sub")));
  Touch(dir.File("sub/aggregator.dat.tmp.3333333333333333"));
  // Only "sub" itself is an entry of this directory; the file below it is checked by its path
  // further down.
  kept.insert(kept.end(), {asDir, asLink, asFifo, "sub"});

  TempFileSweep sweep = RemoveAbandonedTempFiles(target);

  EXPECT_TRUE(sweep.error.ok()) << sweep.error.message();
  std::vector<std::string> removedPaths;
  removedPaths.reserve(removed.size());
  // The sweep reports paths that include the target's directory, not bare names. Directory order
  // is not fixed, so the comparison ignores order.
  for (const std::string& n : removed) removedPaths.push_back(dir.File(n));
  EXPECT_THAT(sweep.removed, UnorderedElementsAreArray(removedPaths));
  EXPECT_THAT(dir.Names(), UnorderedElementsAreArray(kept));
  EXPECT_TRUE(std::filesystem::exists(dir.File(asDir + "/inside")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("sub/aggregator.dat.tmp.3333333333333333")));
  EXPECT_EQ(test_support::ReadWholeFile(elsewhere.File("target")), "keep me");
}

TEST(RemoveAbandonedTempFiles, ARelativeTargetIsSweptInTheWorkingDirectory) {
  test_support::TempDir dir;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Touch("state.dat.tmp.00000000deadbeef");
  Touch("state.dat.tmp.00000000DEADBEEF");
  TempFileSweep sweep = RemoveAbandonedTempFiles("state.dat");
  // Put back before any check, because the working directory belongs to the whole process and the
  // tests after this one share it.
  std::filesystem::current_path(before);
  EXPECT_TRUE(sweep.error.ok()) << sweep.error.message();
  // The target was given without a directory, and the reported path has none either: no "./" is
  // put before it.
  EXPECT_THAT(sweep.removed, ElementsAre("state.dat.tmp.00000000deadbeef"));
  EXPECT_THAT(dir.Names(), ElementsAre("state.dat.tmp.00000000DEADBEEF"));
}

// No directory means that no writer can have left anything there, so the result is an empty list
// and no error.
TEST(RemoveAbandonedTempFiles, AMissingDirectoryIsNothingToDo) {
  test_support::TempDir dir;
  TempFileSweep sweep = RemoveAbandonedTempFiles(dir.File("none/aggregator.dat"));
  EXPECT_TRUE(sweep.error.ok()) << sweep.error.message();
  EXPECT_THAT(sweep.removed, IsEmpty());
}

// A file held locked, as its writer holds it, is another process's save in progress.
TEST(RemoveAbandonedTempFiles, LeavesAFileItsWriterStillHolds) {
  test_support::TempDir dir;
  const std::string held = dir.File("aggregator.dat.tmp.4444444444444444");
  Touch(held);
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file description, so it conflicts with a separate open of the
  // same file even within one process. That lets this test play the writer without a second
  // process. LOCK_NB makes an unexpected conflict fail the assertion instead of blocking.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  TempFileSweep sweep = RemoveAbandonedTempFiles(dir.File("aggregator.dat"));
  EXPECT_THAT(sweep.removed, IsEmpty());
  EXPECT_TRUE(std::filesystem::exists(held));
  ::close(fd);  // the writer is gone: now it is abandoned
  // The same call on the same file; only the lock has changed, so the lock alone decided the first
  // result.
  sweep = RemoveAbandonedTempFiles(dir.File("aggregator.dat"));
  EXPECT_THAT(sweep.removed, ElementsAre(held));
  EXPECT_FALSE(std::filesystem::exists(held));
}

TEST(RemoveAbandonedTempFiles, ASweepDuringAWriteLeavesItAndTheWriteCompletes) {
  test_support::TempDir dir;
  const std::string target = dir.File("aggregator.dat");
  TempFileSweep during;
  std::vector<std::string> namesDuring;
  // The callback runs while the temporary file exists and before it takes the target's name, so a
  // sweep made inside it meets a save in progress in its own process.
  Error err = WriteFileAtomically(target, [&](ByteWriter& out) {
    during = RemoveAbandonedTempFiles(target);
    namesDuring = dir.Names();
    return out.Write("state", 5);
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(during.error.ok()) << during.error.message();
  EXPECT_THAT(during.removed, IsEmpty());
  // The target did not exist before, so the temporary file is the only entry until the write
  // completes.
  ASSERT_EQ(namesDuring.size(), 1u);
  EXPECT_THAT(namesDuring[0], MatchesRegex("aggregator\\.dat\\.tmp\\.[0-9a-f]{16}"));
  EXPECT_EQ(test_support::ReadWholeFile(target), "state");
  EXPECT_THAT(dir.Names(), ElementsAre("aggregator.dat"));
}

// The real case: a process killed with SIGKILL in the middle of a save.
TEST(RemoveAbandonedTempFiles, RemovesWhatAWriterKilledMidSaveLeft) {
  test_support::TempDir dir;
  const std::string target = dir.File("aggregator.dat");
  // An earlier save that must survive both the interrupted write and the sweep.
  Touch(target, "previous state");
  // The child sends one byte through this pipe once it is inside the write, so the parent neither
  // sweeps nor kills before the temporary file exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    WriteFileAtomically(target, [&](ByteWriter& out) {
      (void)out.Write("half a sta", 10);
      (void)!::write(ready[1], "w", 1);
      // Keeps the child inside the callback, so the write can never finish. SIGKILL then ends it
      // with no chance to clean up.
      for (;;) ::pause();
      // Never reached; it gives the lambda its return type, which would otherwise be deduced as
      // void.
      return Error();
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end, so if the child dies early this read returns 0 and
  // the assertion fails instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  // While the writer lives its file is left alone.
  EXPECT_THAT(RemoveAbandonedTempFiles(target).removed, IsEmpty());
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Sending the signal does not wait for the process to end. Once the child is reaped its
  // descriptors are closed and its lock is gone; a sweep made sooner could still find the file
  // held.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::vector<std::string> left = dir.Names();
  ASSERT_EQ(left.size(), 2u);
  // Directory order is not fixed, so the temporary file is whichever of the two names is not the
  // target.
  const std::string abandoned = left[0] == "aggregator.dat" ? left[1] : left[0];
  EXPECT_THAT(abandoned, MatchesRegex("aggregator\\.dat\\.tmp\\.[0-9a-f]{16}"));
  TempFileSweep sweep = RemoveAbandonedTempFiles(target);
  EXPECT_TRUE(sweep.error.ok()) << sweep.error.message();
  EXPECT_THAT(sweep.removed, ElementsAre(dir.File(abandoned)));
  EXPECT_THAT(dir.Names(), ElementsAre("aggregator.dat"));
  EXPECT_EQ(test_support::ReadWholeFile(target), "previous state");
}

}  // namespace
}  // namespace plx::core
