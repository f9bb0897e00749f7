/*
 * Checks the text a line writer produces for each combination of flags and each way of logging,
 * including the forms that throw or end the process. Most tests send lines to a recording sink and
 * read time from a manual clock, so whole lines can be compared exactly. The fixture pins the time
 * zone to UTC around each test, because the expected times are written in UTC. The tests that need
 * a real descriptor write to a temporary file instead.
 */
#include "log/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "log/fault.h"
#include "log/sinks.h"
#include "log/temp_dir.h"
#include "support/manual_clock.h"

namespace plx::log {
namespace {

using std::chrono::system_clock;
using testing::ReadFile;
using testing::TempDir;

// 2024-05-01 12:30:45.012345 UTC
const system_clock::time_point kNow =
    system_clock::time_point(std::chrono::seconds(1714566645) + std::chrono::microseconds(12345));

// Keeps the lines it is given.
class RecordingSink final : public LineSink {
 public:
  // The vector is borrowed: it must outlive the sink, and it keeps the lines after the writer that
  // owns the sink is gone.
  explicit RecordingSink(std::vector<std::string>* lines) : lines_(lines) {}
  void WriteLine(std::string_view line) override { lines_->emplace_back(line); }

 private:
  std::vector<std::string>* lines_;
};

class LineWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    hadTz_ = tz != nullptr;
    // The value is copied before setenv, which may invalidate the pointer getenv returned. The
    // separate flag tells an unset TZ from an empty one, so TearDown can restore either.
    if (hadTz_) oldTz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own zone state, so it must reread TZ after the variable is restored,
    // or UTC would leak into later tests.
    tzset();
  }

  std::unique_ptr<LineWriter> Writer(unsigned flags) {
    return std::make_unique<LineWriter>(std::make_unique<RecordingSink>(&lines_), flags, clock_);
  }

  test_support::ManualClock clock_{kNow};
  std::vector<std::string> lines_;

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

TEST_F(LineWriterTest, PartsInOrderPerFlags) {
  const std::source_location here = std::source_location::current();
  const std::string pos = "line_writer_test.cc:" + std::to_string(here.line()) + ": ";
  using W = LineWriter;
  struct Case {
    unsigned flags;
    const char* msg;
    bool withPosition;
    std::string want;
  };
  // Microseconds bring the time with them even without kTime. One newline is added only when the
  // message lacks it at the end, so an empty message still gives a line, and an inner newline
  // starts no second prefix.
  const Case cases[] = {
      {0, "hello", true, "hello\n"},
      {W::kStdFlags, "hello", true, "2024/05/01 12:30:45 hello\n"},
      {W::kDate, "hello", true, "2024/05/01 hello\n"},
      {W::kTime, "hello", true, "12:30:45 hello\n"},
      {W::kTime | W::kMicroseconds, "hello", true, "12:30:45.012345 hello\n"},
      {W::kMicroseconds, "hello", true, "12:30:45.012345 hello\n"},
      {W::kShortFile, "hello", true, pos + "hello\n"},
      {W::kShortFile, "hello", false, "hello\n"},  // position unknown
      {W::kStdFlags | W::kMicroseconds | W::kShortFile, "hello", true,
       "2024/05/01 12:30:45.012345 " + pos + "hello\n"},
      {W::kStdFlags, "ends in newline\n", true, "2024/05/01 12:30:45 ends in newline\n"},
      {W::kStdFlags, "", true, "2024/05/01 12:30:45 \n"},
      {0, "two\nlines", true, "two\nlines\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " msg " << c.msg);
    lines_.clear();
    // The writer is a temporary that dies with this statement; the line is read from the fixture's
    // vector afterwards.
    Writer(c.flags)->Output(c.msg, c.withPosition ? &here : nullptr);
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], c.want);
  }
}

TEST_F(LineWriterTest, FlagsChangeTakesEffectOnTheNextLine) {
  auto w = Writer(LineWriter::kStdFlags);
  w->PrintMessage("a");
  w->SetFlags(w->flags() & ~(LineWriter::kDate | LineWriter::kTime));
  w->PrintMessage("b");
  EXPECT_EQ(lines_, (std::vector<std::string>{"2024/05/01 12:30:45 a\n", "b\n"}));
}

TEST_F(LineWriterTest, CoreLoggerFormsShowTheCallersPosition) {
  auto w = Writer(LineWriter::kShortFile);
  // Calling through the base class checks that the caller's position survives the interface. Each
  // __LINE__ must share a line with its call, hence the formatter is switched off.
  core::Logger& log = *w;
  // clang-format off
  const int l1 = __LINE__; log.Printf("{} + {} = {}", 1, 2, 3);
  const int l2 = __LINE__; log.Print("a", 1, 2, "b", 3.5);
  const int l3 = __LINE__; log.Println("a", 1, 2);
  const int l4 = __LINE__; log.Println();
  // clang-format on
  auto pos = [](int line) { return "line_writer_test.cc:" + std::to_string(line) + ": "; };
  // Print puts a space only between two operands that are both not strings, so "a", 1, 2, "b", 3.5
  // gives "a1 2b3.5". Println separates all its operands.
  EXPECT_EQ(lines_, (std::vector<std::string>{pos(l1) + "1 + 2 = 3\n", pos(l2) + "a1 2b3.5\n",
                                              pos(l3) + "a 1 2\n", pos(l4) + "\n"}));
}

// A wrapper of the kind a component might write around a logger.
template <class... A>
void LogThrough(core::Logger& log, fmt::format_string<A...> f, A&&... a) {
  log.Printf(f, std::forward<A>(a)...);
}

TEST_F(LineWriterTest, AcceptsRuntimeAndForwardedFormatStrings) {
  auto w = Writer(0);
  std::string runtime = "{}-{}";
  w->Printf(fmt::runtime(runtime), 1, 2);
  LogThrough(*w, "{}+{}", 3, 4);
  EXPECT_EQ(lines_, (std::vector<std::string>{"1-2\n", "3+4\n"}));
}

TEST_F(LineWriterTest, PanicWritesTheLineThenThrows) {
  auto w = Writer(0);
  try {
    w->Panicf("bad {}", "state");
    FAIL() << "no exception";
  } catch (const PanicException& e) {
    EXPECT_STREQ(e.what(), "bad state");
  }
  EXPECT_EQ(lines_, std::vector<std::string>{"bad state\n"});
}

TEST_F(LineWriterTest, FatalWritesTheLineThenExitsWithStatusOne) {
  TempDir dir;
  const std::string path = dir.File("out");
  // The statement runs in a child process, so lines recorded in memory would be lost to the
  // parent. The file carries the line across.
  EXPECT_EXIT(
      {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        LineWriter w(std::make_unique<FdSink>(fd), 0);
        w.Fatalln("giving", "up");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(path), "giving up\n");
}

TEST_F(LineWriterTest, FdSinkWritesWholeLines) {
  TempDir dir;
  const std::string path = dir.File("out");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    LineWriter w(std::make_unique<FdSink>(fd), 0);
    w.Println("first");
    w.Printf("{}", std::string(100000, 'x'));
  }
  // The test closes the descriptor itself, after the block has destroyed the writer and its sink.
  close(fd);
  EXPECT_EQ(ReadFile(path), "first\n" + std::string(100000, 'x') + "\n");
}

}  // namespace
}  // namespace plx::log
