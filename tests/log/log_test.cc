/*
 * Checks the free log functions, the Logger value, the raw line writer and the output switches by
 * reading back what they wrote. The fixture points the log at a file in its test directory, a test
 * sets a level and logs, and Bodies returns the lines without their date and time for comparison.
 * The level and the current line writer are global to the process, so the fixture sets both before
 * each of its tests. Calls that end the process run in a death-test child, whose lines the parent
 * then reads from the same file.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "log/line_writer.h"
#include "log/logger.h"
#include "log/temp_dir.h"

namespace plx::log {
namespace {

using testing::Lines;
using testing::ReadFile;
using testing::TempDir;

// What follows the date and time of each line of `path`; a line without them fails.
std::vector<std::string> Bodies(const std::string& path) {
  // Static, so the pattern is compiled once and not on each call. The group takes all that follows
  // the space after the seconds: "2024/01/02 03:04:05 [INFO] x" gives "[INFO] x".
  static const std::regex kStamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  for (const std::string& line : Lines(ReadFile(path))) {
    std::smatch m;
    // A line that does not match is reported and skipped, not fatal, so the caller still compares
    // the other lines.
    if (!std::regex_match(line, m, kStamped)) {
      ADD_FAILURE() << "no date and time: " << line;
      continue;
    }
    out.push_back(m[1]);
  }
  return out;
}

// "pid[N] " with this process's id.
std::string Pid() {
  // This is the id of the process that calls Pid, so it fits lines written by the test itself.
  // Lines written by a death-test child carry another id and are matched with a pattern instead.
  return "pid[" + std::to_string(getpid()) + "] ";
}

// The prefix of a line logged with positions on: the file name without its directory, so Pos(12)
// gives "log_test.cc:12: ". It depends on the name of this source file.
std::string Pos(int line) {
  return "log_test.cc:" + std::to_string(line) + ": ";
}

// Every test logs into its own file with date and time, starting at level INFO.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLevel(LogLevel::kInfo);
    // The flags must be set before the switch, because UseLogfile carries the current writer's
    // flags over to the new file. A test that ends on the system log leaves them at 0, and without
    // this line the next test's lines would have no date and time.
    detail::CurrentLineWriter().SetFlags(LineWriter::kStdFlags);
    Switch("app.log");
  }
  // Only the level is put back here. The writer stays where the test left it until the next SetUp
  // switches it.
  void TearDown() override { SetLevel(LogLevel::kInfo); }

  // Sends the log to a fresh file `name` in the test directory.
  void Switch(const std::string& name) {
    // path_ always names the file of the latest Switch, which is the one tests read back. The
    // ASSERT below leaves only this function, so a calling test body runs on after a failed open.
    path_ = dir_.File(name);
    core::Error err = UseLogfile(path_);
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Tests that call UseLogfile or UseSyslogAt directly do not change path_, which then still names
  // the file from before.
  TempDir dir_;
  std::string path_;
};

// The names are listed in the order of the numeric levels 0 to 7. The values -1 and 8 lie just
// outside that range at either end.
TEST(LevelNameTest, NamesAndUnknown) {
  const char* want[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LevelName(static_cast<LogLevel>(i)), want[i]);
  EXPECT_EQ(LevelName(static_cast<LogLevel>(-1)), "UNKNOWN");
  EXPECT_EQ(LevelName(static_cast<LogLevel>(8)), "UNKNOWN");
}

// Level 7 and above is stored as kDebug with source positions switched on, so GetLevel reports
// kDebug for both 7 and 42. The order of the cases matters: 4 comes after 7, and 6 after 42, to
// show that a lower level switches the positions off again.
TEST_F(LogTest, SetLevelClampsAndSourceTurnsPositionsOn) {
  struct Case {
    int set;
    LogLevel want;
    bool positions;
  };
  const Case cases[] = {
      {-3, LogLevel::kDisabled, false}, {0, LogLevel::kDisabled, false},
      {3, LogLevel::kWarn, false},      {7, LogLevel::kDebug, true},
      {4, LogLevel::kInfo, false},      {42, LogLevel::kDebug, true},
      {6, LogLevel::kDebug, false},     {1, LogLevel::kFatal, false},
  };
  for (const Case& c : cases) {
    SetLevel(c.set);
    EXPECT_EQ(GetLevel(), c.want) << c.set;
    EXPECT_EQ((detail::CurrentLineWriter().flags() & LineWriter::kShortFile) != 0, c.positions)
        << c.set;
    // SetLevel may change only the position flag; the date and time flags have to survive every
    // case.
    EXPECT_EQ(detail::CurrentLineWriter().flags() & LineWriter::kStdFlags, LineWriter::kStdFlags);
  }
}

// Warnings need level 3, Printf needs 4 and Debugf needs 6. The process id appears from level 4
// on, so the same warning is "[WARN] w 3" at level 3 and "[WARN] pid[N] w 3" at level 4.
TEST_F(LogTest, EachLevelWritesItsFamiliesWithTagAndPid) {
  const std::string p = Pid();
  struct Case {
    int level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {2, {}},
      {3, {"[WARN] w 3"}},
      {4, {"[INFO] " + p + "p 2", "[WARN] " + p + "w 3"}},
      {5, {"[INFO] " + p + "p 2", "[WARN] " + p + "w 3"}},
      {6, {"[DEBUG] " + p + "d 1", "[INFO] " + p + "p 2", "[WARN] " + p + "w 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // Each case gets its own file, so the lines of earlier levels cannot show up in its result.
    Switch("level" + std::to_string(c.level));
    SetLevel(c.level);
    Debugf("d {}", 1);
    Printf("p {}", 2);
    Warnf("w {}", 3);
    EXPECT_EQ(Bodies(path_), c.want);
  }
}

TEST_F(LogTest, PlainAndLineFormsJoinOperands) {
  SetLevel(LogLevel::kDebug);
  const std::string p = Pid();
  Debugln("d", 1, 2);
  Println("p", 1, 2, "x");
  // A call without operands still writes a line. It holds just the tag and the process id, with
  // the space that follows the id.
  Println();
  // The plain form puts a space only between two neighbours that are both not strings, while the
  // line form puts one between all operands. Here 1 and 2 are parted but "x" touches both sides,
  // which gives "w1 2x3".
  Warn("w", 1, 2, "x", 3);
  Warnln("w", 1.5, true);
  Warn();
  EXPECT_EQ(Bodies(path_), (std::vector<std::string>{
                               "[DEBUG] " + p + "d 1 2",
                               "[INFO] " + p + "p 1 2 x",
                               "[INFO] " + p,
                               "[WARN] " + p + "w1 2x3",
                               "[WARN] " + p + "w 1.5 true",
                               "[WARN] " + p,
                           }));
}

// The spacing tells the three forms apart: "d1 2" is the plain form, "d2" the format form and "d
// 3" the line form. A method forwarding to the wrong form would show in the text.
TEST_F(LogTest, LoggerValueForwardsEveryForm) {
  SetLevel(LogLevel::kDebug);
  const std::string p = Pid();
  Logger log;
  log.Debug("d", 1, 2);
  log.Debugf("d{}", 2);
  log.Debugln("d", 3);
  log.Print("p", 1, 2);
  log.Printf("p{}", 2);
  log.Println("p", 3);
  log.Warn("w", 1, 2);
  log.Warnf("w{}", 2);
  log.Warnln("w", 3);
  EXPECT_EQ(Bodies(path_), (std::vector<std::string>{
                               "[DEBUG] " + p + "d1 2",
                               "[DEBUG] " + p + "d2",
                               "[DEBUG] " + p + "d 3",
                               "[INFO] " + p + "p1 2",
                               "[INFO] " + p + "p2",
                               "[INFO] " + p + "p 3",
                               "[WARN] " + p + "w1 2",
                               "[WARN] " + p + "w2",
                               "[WARN] " + p + "w 3",
                           }));
}

TEST_F(LogTest, LoggerAsCoreLoggerPrintsAtInfo) {
  Logger logger;
  // The calls go through the base reference, so this covers the route taken by code that knows
  // only core::Logger. Printf there counts as INFO: hidden at WARN, shown at INFO.
  core::Logger& log = logger;
  SetLevel(LogLevel::kWarn);
  log.Printf("hidden {}", 1);
  SetLevel(LogLevel::kInfo);
  log.Printf("shown {}", 2);
  EXPECT_EQ(Bodies(path_), std::vector<std::string>{"[INFO] " + Pid() + "shown 2"});
}

// Panic throws at every level tried, but its line is written only from level 2 on. Levels 0 and 1
// must therefore leave an empty file and still throw.
TEST_F(LogTest, LoggerPanicWritesAtErrorAndThrows) {
  const std::string p = Pid();
  struct Case {
    int level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {0, {}},
      {1, {}},
      {2, {"[ERROR] bad 1", "[ERROR] bad2", "[ERROR] bad 3"}},
      {4, {"[ERROR] " + p + "bad 1", "[ERROR] " + p + "bad2", "[ERROR] " + p + "bad 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    Switch("panic" + std::to_string(c.level));
    SetLevel(c.level);
    Logger log;
    EXPECT_THROW(log.Panicf("bad {}", 1), PanicException);
    EXPECT_THROW(log.Panic("bad", 2), PanicException);
    // Caught by hand to look at the message: what() holds the bare text "bad 3", without tag or
    // process id, even where the level keeps the line out of the log.
    try {
      log.Panicln("bad", 3);
      ADD_FAILURE() << "no panic";
    } catch (const PanicException& e) {
      EXPECT_STREQ(e.what(), "bad 3");
    }
    EXPECT_EQ(Bodies(path_), c.want);
  }
}

TEST_F(LogTest, SourceLevelShowsTheCallingStatement) {
  // Any value from 7 up turns positions on and keeps kDebug, so the Debugf and Debugln calls below
  // are written too.
  SetLevel(42);
  const std::string p = Pid();
  Logger logger;
  core::Logger& core = logger;
  // clang-format off
  const int l1 = __LINE__; Printf("a");
  // Each constant has to share its source line with the call after it, which is why formatting is
  // off. If a statement were wrapped, __LINE__ and the reported position would differ.
  const int l2 = __LINE__; Println("b", 1);
  const int l3 = __LINE__; Warn("c");
  const int l4 = __LINE__; Warnf("d{}", 1);
  const int l5 = __LINE__; Debugf("e");
  const int l6 = __LINE__; Debugln("f");
  const int l7 = __LINE__; logger.Warnf("g");
  // Even through the base reference, the position has to be this statement and not a line inside
  // the forwarding code.
  const int l8 = __LINE__; core.Println("h");
  // The raw writer gets the position as well, but neither tag nor process id.
  const int l9 = __LINE__; RawLineWriter().Printf("i");
  // clang-format on
  EXPECT_EQ(Bodies(path_), (std::vector<std::string>{
                               Pos(l1) + "[INFO] " + p + "a",
                               Pos(l2) + "[INFO] " + p + "b 1",
                               Pos(l3) + "[WARN] " + p + "c",
                               Pos(l4) + "[WARN] " + p + "d1",
                               Pos(l5) + "[DEBUG] " + p + "e",
                               Pos(l6) + "[DEBUG] " + p + "f",
                               Pos(l7) + "[WARN] " + p + "g",
                               Pos(l8) + "[INFO] " + p + "h",
                               Pos(l9) + "i",
                           }));
}

TEST_F(LogTest, RawLineWriterIsNeverFilteredAndFollowsSwitches) {
  // The reference is taken once and used again after Switch, so it has to lead to whichever writer
  // is current at the time of the call.
  core::Logger& raw = RawLineWriter();
  SetLevel(LogLevel::kDisabled);
  raw.Printf("listener {}", 1);
  raw.Println("listener", 2);
  // A copy, because Switch overwrites path_ and the first file is read later.
  const std::string first = path_;
  Switch("second.log");
  raw.Print("listener", 3);
  EXPECT_EQ(Bodies(first), (std::vector<std::string>{"listener 1", "listener 2"}));
  EXPECT_EQ(Bodies(path_), std::vector<std::string>{"listener3"});
}

TEST_F(LogTest, UseLogfileErrorChangesNothing) {
  // A plain file used as a directory makes the open fail with ENOTDIR, while a directory that does
  // not exist gives ENOENT.
  testing::WriteFile(dir_.File("plain"), "x");
  struct Case {
    std::string path;
    int err;
  };
  const Case cases[] = {
      {dir_.File("missing/app.log"), ENOENT},
      {dir_.File("plain/app.log"), ENOTDIR},
  };
  for (const Case& c : cases) {
    // The address is compared, so a failed switch has to leave the very same writer object in
    // place, not an equal one.
    LineWriter* before = &detail::CurrentLineWriter();
    core::Error err = UseLogfile(c.path, {.MaxSize = 10});
    EXPECT_EQ(err.message(), "open " + c.path + ": " + std::strerror(c.err));
    EXPECT_EQ(&detail::CurrentLineWriter(), before);
  }
  Printf("still here");
  EXPECT_EQ(Bodies(path_), std::vector<std::string>{"[INFO] " + Pid() + "still here"});
}

TEST_F(LogTest, UseLogfileKeepsFlagsAndPassesOptions) {
  // Turns the position flag on before the switch, so the new writer has more than the standard
  // flags to take over.
  SetLevel(LogLevel::kSource);
  std::string name = dir_.File("rotating.log");
  ASSERT_TRUE(UseLogfile(name, {.MaxSize = 400}).ok());
  EXPECT_EQ(detail::CurrentLineWriter().flags(), LineWriter::kStdFlags | LineWriter::kShortFile);
  // Positions go off again, so the bodies begin with the tag as the comparison below expects.
  SetLevel(LogLevel::kInfo);
  // With a five-digit process id a line takes 87 bytes with its newline. Four lines make 348 and a
  // fifth would pass 400, so 20 lines need five files.
  for (int i = 0; i < 20; ++i) Printf("line {:02d} {}", i, std::string(40, 'x'));

  // Every line lands whole in exactly one of the files, none of which passes the limit.
  std::vector<std::string> seen;
  int files = 0;
  for (const std::string& f : dir_.Names()) {
    // The directory also holds the app.log that SetUp opened; the prefix picks the rotating file
    // and those split off from it.
    if (f.rfind("rotating.log", 0) != 0) continue;
    ++files;
    EXPECT_LE(ReadFile(dir_.File(f)).size(), 400u) << f;
    for (const std::string& body : Bodies(dir_.File(f))) seen.push_back(body);
  }
  EXPECT_GE(files, 3);
  // The order in which the files are visited need not be the order of writing. The two-digit
  // numbers make text order equal to numeric order, so after sorting, entry i is line i.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(seen[static_cast<size_t>(i)],
              fmt::format("[INFO] {}line {:02d} {}", Pid(), i, std::string(40, 'x')));
  }
}

// A datagram socket bound in the test directory, standing in for the system log.
class FakeLogSocket {
 public:
  explicit FakeLogSocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address starts zeroed and the last byte is never written, so the path stays terminated.
    // It has to fit in sun_path with one byte to spare, or the socket would be bound under a cut
    // name.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // A failure is only recorded, since a constructor cannot use ASSERT; the test has to check
    // bound() before relying on the socket.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~FakeLogSocket() { close(fd_); }
  bool bound() const { return bound_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(LogTest, UseSyslogDropsDateAndTimeAndKeepsPositions) {
  // Must be bound before UseSyslogAt runs, because that call connects to the socket at this path.
  FakeLogSocket sock(dir_.File("log.sock"));
  ASSERT_TRUE(sock.bound());
  SetLevel(LogLevel::kSource);
  core::Error err = detail::UseSyslogAt("plx-log-test", dir_.File("log.sock"));
  ASSERT_TRUE(err.ok()) << err.message();
  // The switch removes the date and time flags and keeps the position flag. Going back to INFO
  // then clears that one too, which leaves 0.
  EXPECT_EQ(detail::CurrentLineWriter().flags(), LineWriter::kShortFile);
  SetLevel(LogLevel::kInfo);
  EXPECT_EQ(detail::CurrentLineWriter().flags(), 0u);
}

TEST_F(LogTest, UseSyslogErrorChangesNothing) {
  LineWriter* before = &detail::CurrentLineWriter();
  // Nothing is bound at this path, so connecting fails with ENOENT and the writer has to stay the
  // same object.
  const std::string missing = dir_.File("no.sock");
  core::Error err = detail::UseSyslogAt("plx-log-test", missing);
  EXPECT_EQ(err.message(),
            "connect to the system log at " + missing + ": " + std::strerror(ENOENT));
  EXPECT_EQ(&detail::CurrentLineWriter(), before);
}

// The exit does not depend on the level, but the line does: nothing at 0, and a line from level 1
// on. The raw writer is the exception and writes even at 0.
TEST_F(LogTest, FatalWritesWhenEnabledAndAlwaysExitsWithStatusOne) {
  struct Case {
    int level;
    std::function<void()> call;
    std::string want;  // pattern of the body; empty: no line
  };
  const Case cases[] = {
      {0, [] { Fatalf("boom {}", 7); }, ""},
      {0, [] { Fatal("boom"); }, ""},
      {0, [] { Fatalln("boom"); }, ""},
      {1, [] { Fatalf("boom {}", 7); }, R"(\[FATAL\] boom 7)"},
      {3, [] { Fatal("boom", 1, 2); }, R"(\[FATAL\] boom1 2)"},
      {4, [] { Fatalln("boom", 1, 2); }, R"(\[FATAL\] pid\[\d+\] boom 1 2)"},
      {6, [] { Logger().Fatalf("boom {}", 8); }, R"(\[FATAL\] pid\[\d+\] boom 8)"},
      {0, [] { Logger().Fatal("boom"); }, ""},
      {0, [] { RawLineWriter().Fatalf("boom {}", 9); }, "boom 9"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n);
    Switch("fatal" + std::to_string(n++));
    SetLevel(c.level);
    // The call runs in a child process, so its exit does not end the test. The child writes to the
    // file chosen by Switch, and the parent reads it afterwards.
    EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(1), "");
    std::vector<std::string> bodies = Bodies(path_);
    if (c.want.empty()) {
      EXPECT_TRUE(bodies.empty());
    } else {
      ASSERT_EQ(bodies.size(), 1u);
      // The whole body has to match. The process id is the child's, which is why the patterns
      // accept any digits there.
      EXPECT_TRUE(std::regex_match(bodies[0], std::regex(c.want))) << bodies[0];
    }
  }
}

// Runs in a fresh process, where nothing has switched the output yet.
TEST(LogStartTest, StartsOnStandardErrorAtInfoWithDateAndTime) {
  // This style starts the test program anew for the child instead of only forking it. A plain fork
  // would inherit the level and the file that earlier tests had set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 2 tells a wrong starting level apart from the normal exit with 1. The pattern is
  // anchored at the start of the output, so it also fails if the Debugf line is written.
  EXPECT_EXIT(
      {
        if (GetLevel() != LogLevel::kInfo) _exit(2);
        Debugf("hidden");
        Fatalf("to standard error {}", 1);
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "\\[FATAL\\] pid\\[[0-9]+\\] to standard error 1\n$");
}

}  // namespace
}  // namespace plx::log
