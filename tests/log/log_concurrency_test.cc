// Many threads logging at once: every line arrives whole and exactly once, also while
// the level changes, the file rotates, or the output switches to another file.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/line_writer.h"
#include "log/log.h"
#include "log/temp_dir.h"

namespace plx::log {
namespace {

using testing::Lines;
using testing::ReadFile;
using testing::TempDir;

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 400;
// The long run of one character makes a cut or a foreign fragment inside a line easy to detect.
const std::string kPayload(300, 'x');

// Writes 4 * 400 = 1600 lines, each identified by its thread and number, and returns only after
// all threads have finished. Callers can therefore read the files straight away.
void LogFromThreads() {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < kLinesPerThread; ++n) Printf("t{} n{} {}", t, n, kPayload);
    });
  }
  for (auto& th : threads) th.join();
}

// Checks that the files together hold each thread's lines exactly once, each whole.
void ExpectEveryLineOnceAndWhole(const std::vector<std::string>& paths) {
  // The position part is optional because one test toggles it while lines are being written.
  static const std::regex kLine(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (?:log_concurrency_test\.cc:\d+: )?)"
      R"(\[INFO\] pid\[\d+\] t(\d+) n(\d+) (x+)$)");
  std::map<std::pair<int, int>, int> seen;
  for (const std::string& path : paths) {
    for (const std::string& line : Lines(ReadFile(path))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 200);
      ASSERT_EQ(m[3].length(), static_cast<long>(kPayload.size()));
      ++seen[{std::stoi(m[1]), std::stoi(m[2])}];
    }
  }
  // A lost line leaves fewer than 1600 distinct keys; a line written twice shows up as a count
  // above 1.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLinesPerThread));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key.first << " " << key.second;
}

class LogConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level and the current writer outlive a single test, so both are put into a known state
    // first.
    SetLevel(LogLevel::kInfo);
    detail::CurrentLineWriter().SetFlags(LineWriter::kStdFlags);
  }
  void TearDown() override { SetLevel(LogLevel::kInfo); }

  std::vector<std::string> FilesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& name : dir_.Names()) {
      if (name.rfind(prefix, 0) == 0) out.push_back(dir_.File(name));
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(LogConcurrencyTest, LinesNeverInterleaveWhileTheLevelChanges) {
  ASSERT_TRUE(UseLogfile(dir_.File("app.log")).ok());
  std::atomic<bool> done{false};
  std::thread toggler([&] {
    // Both levels write INFO lines; SOURCE also flips the position flag mid-stream.
    for (int i = 0; !done.load(); ++i) SetLevel(i % 2 == 0 ? 7 : 4);
  });
  LogFromThreads();
  // Set only after the logging threads are done, so the level keeps changing throughout. The join
  // must come before the flag goes out of scope.
  done = true;
  toggler.join();
  ExpectEveryLineOnceAndWhole({dir_.File("app.log")});
}

TEST_F(LogConcurrencyTest, LinesStayWholeAcrossRotations) {
  constexpr int64_t kMaxSize = 8192;
  ASSERT_TRUE(UseLogfile(dir_.File("app.log"), {.MaxSize = kMaxSize}).ok());
  LogFromThreads();
  std::vector<std::string> files = FilesStartingWith("app.log");
  // Each line is longer than 300 bytes, so a file of 8192 bytes holds at most 27, and 1600 lines
  // need at least 60 files.
  EXPECT_GT(files.size(), 10u);
  for (const std::string& f : files) EXPECT_LE(ReadFile(f).size(), kMaxSize) << f;
  ExpectEveryLineOnceAndWhole(files);
}

TEST_F(LogConcurrencyTest, SwitchingOutputLosesNoLine) {
  ASSERT_TRUE(UseLogfile(dir_.File("a.log")).ok());
  std::thread switcher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(UseLogfile(dir_.File("b.log")).ok());
  });
  LogFromThreads();
  switcher.join();
  // The two files are checked together, so the result does not depend on which line the switch
  // falls between.
  ExpectEveryLineOnceAndWhole({dir_.File("a.log"), dir_.File("b.log")});
}

}  // namespace
}  // namespace plx::log
