/*
 * Runs Config::Parse against every source of option values and checks which source wins, what is
 * recorded as the source and which errors come back. The ConfigTest fixture builds a fresh Config
 * with two preset file names, a captured output and an exit hook that throws, so nothing leaves
 * the test process. Tests write files, then call Run, RunToExit or RunInChild, and read the bound
 * variables or CurrentConfig. ScriptedStore answers parameter store requests from prepared pages.
 * An option set by one source is not changed by a later one, so repeated cases need a new SetUp.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace plx::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Table = std::map<std::string, std::string>;

// Thrown by the exit hook so that Parse stops there, as it would if the process ended, while the
// test keeps the status.
struct ExitCalled {
  int status;
};

// A parameter store that answers from a script of pages per path and records requests.
class ScriptedStore final : public ParameterStoreClient {
 public:
  struct Request {
    std::string path;
    std::optional<std::string> token;
    friend bool operator==(const Request&, const Request&) = default;
  };
  // Keyed by the path as it is requested, with its closing slash, such as "/a/". An entry can be a
  // page, an error, or an empty optional for an answer without a page.
  std::map<std::string, std::vector<core::Result<std::optional<ParameterPage>>>> pages;
  // Not owned. It belongs to the test, so the requests can still be read after Parse has dropped
  // the store.
  std::vector<Request>* log;

  explicit ScriptedStore(std::vector<Request>* l) : log(l) {}
  core::Result<std::optional<ParameterPage>> GetParametersByPath(
      const std::string& path, const std::optional<std::string>& token) override {
    // Logged before counting, so the count below is at least 1 and the first request takes entry
    // 0.
    log->push_back({path, token});
    auto& list = pages[path];
    // The count covers the whole log, including requests made through an earlier store that shares
    // it.
    const size_t n = static_cast<size_t>(
        std::count_if(log->begin(), log->end(), [&](const Request& r) { return r.path == path; }));
    // A path without a script gets one empty page with no token, which ends its paging.
    if (list.empty()) return std::optional<ParameterPage>(ParameterPage{});
    // Requests past the end of the script get its last entry again: with 2 pages, the third
    // request returns page 2.
    return list[std::min(n, list.size()) - 1];
  }
};

// Leaving out the token makes this the last page of its path.
ParameterPage Page(std::vector<std::pair<std::string, std::string>> params,
                   std::optional<std::string> next = std::nullopt) {
  ParameterPage p;
  for (auto& [n, v] : params) p.parameters.push_back(StoredParameter{n, v});
  p.nextToken = std::move(next);
  return p;
}

class ConfigTest : public ::testing::Test {
 protected:
  // Some tests call this again in the middle to get an unparsed Config, so it must work on
  // existing state: it empties the directory and replaces the Config. It does not reset the
  // captured output, the request log or the factory count.
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    first_ = (dir_ / "first.conf").string();
    second_ = (dir_ / "second.conf").string();
    c_ = std::make_unique<Config>();
    c_->Name = "prog";
    c_->Version = "1.2.3";
    c_->Synopsis = "a test program.";
    c_->BuildVersion = "# Built today";
    c_->EnvPrefix = "PLX";
    // Neither file exists yet. A test that writes none relies on preset files being skipped when
    // they are absent.
    c_->ConfigFile = first_ + "," + second_;
    // Starts from an empty environment, so variables of the shell that runs the tests cannot set
    // options.
    c_->SetEnvironment({});
    c_->SetOutput([this](std::string_view t) { out_ += t; });
    c_->SetExit([](int status) { throw ExitCalled{status}; });
    c_->Init();
    FlagSet& f = c_->Flags();
    // Options write straight into the fixture's members, which is how the tests see the results.
    // The defaults differ from zero where a test has to tell "untouched" from "reset to zero".
    f.Int64Var(&backlog_, "backlog", 5, "Number of samples");
    f.Int64Var(&logLevel_, "log-level", 4, "Logging level");
    f.StringVar(&token_, "api-token", "", "The token");
    f.StringVar(&logType_, "log-type", "file", "Output type");
    f.Uint64Var(&hostId_, "host-id", 0, "Host");
    f.BoolVar(&verbose_, "verbose", false, "Talk more");
    // A bundle entry is either name=value or the bare name of a boolean: "fast" sets backlog to 9
    // and turns verbose on.
    f.Var(std::make_shared<BundleValue>(std::map<std::string, std::vector<std::string>>{
              {"fast", {"backlog=9", "verbose"}}, {"slow", {"backlog=1", "log-level=2"}}}),
          "profile", "A bundle of settings");
    c_->Sensitive({"api-token"});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // Parse opens the file. Existing content is replaced.
    std::ofstream(path, std::ios::binary) << text;
  }
  // Parse as the process would, returning the error text ("" for none).
  std::string Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Both lists are replaced on every call, so leaving out the environment means an empty one,
    // not the one of the call before.
    c_->SetCommandLine(std::move(args));
    c_->SetEnvironment(std::move(env));
    return c_->Parse().message();
  }
  // Parse expecting the exit seam; returns its status (-1 when Parse returned).
  int RunToExit(std::vector<std::string> args, std::vector<std::string> env = {}) {
    try {
      // An error returned by Parse is dropped here; -1 only says that no exit was asked for.
      Run(std::move(args), std::move(env));
    } catch (const ExitCalled& e) {
      return e.status;
    }
    return -1;
  }
  // Run in a child process, for cases that might block: the error text, or "hung" when
  // the child has not answered within 10 s (it is then killed).
  std::string RunInChild(std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The child works on its own copy of the fixture and ends with _exit, which skips TearDown;
      // otherwise it would delete the directory the parent still uses.
      const std::string err = Run(std::move(args));
      (void)!::write(fds[1], err.data(), err.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so the child's exit leaves no writer and the read below
    // reports the end.
    std::string out;
    pollfd p{fds[0], POLLIN, 0};
    // One deadline for the whole exchange: the remaining time is computed again in each round, so
    // output in small parts cannot extend the 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The elapsed check comes first because poll takes a negative timeout as "wait for ever".
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
        ::kill(pid, SIGKILL);
        // Replaces whatever text had arrived. The child is still collected by waitpid after the
        // loop, as on the normal way out.
        out = "hung";
        break;
      }
      char buf[512];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
  }
  // An empty text means that no source was recorded. A name that is not an option throws.
  std::string Source(const std::string& name) { return c_->CurrentConfig().at(name).Source; }
  // The script is copied into the factory, as it runs later, inside Parse. Each factory call
  // builds a new store, but all of them write to the same request log.
  void UseStore(std::function<void(ScriptedStore&)> script) {
    c_->SetParameterStoreFactory(
        [this, script]() -> core::Result<std::unique_ptr<ParameterStoreClient>> {
          factoryCalls_++;
          auto s = std::make_unique<ScriptedStore>(&requests_);
          script(*s);
          return std::unique_ptr<ParameterStoreClient>(std::move(s));
        });
  }

  std::filesystem::path dir_;
  std::string first_, second_;
  std::unique_ptr<Config> c_;
  std::string out_;
  int64_t backlog_ = 0, logLevel_ = 0;
  std::string token_, logType_;
  uint64_t hostId_ = 0;
  bool verbose_ = false;
  int factoryCalls_ = 0;
  std::vector<ScriptedStore::Request> requests_;
};

// Backlog is given twice and keeps the command line's 3. Log-level is given only in the
// environment, so the lower source fills it.
TEST_F(ConfigTest, CommandLineBeatsEnvironment) {
  ASSERT_EQ(Run({"-backlog=3"}, {"PLX_BACKLOG=7", "PLX_LOG_LEVEL=3"}), "");
  EXPECT_EQ(backlog_, 3);
  EXPECT_EQ(Source("backlog"), "cmdline");
  EXPECT_EQ(logLevel_, 3);
  EXPECT_EQ(Source("log-level"), "environ");
}

TEST_F(ConfigTest, EnvironmentNamingNoOptionIsIgnored) {
  // The entries fail in different ways: an unknown option, another prefix, and the prefix without
  // its underscore. None of them is an error.
  ASSERT_EQ(Run({}, {"PLX_NO_SUCH=1", "OTHER_BACKLOG=2", "PLXBACKLOG=3"}), "");
  EXPECT_EQ(backlog_, 5);
  EXPECT_EQ(Source("backlog"), "");
}

TEST_F(ConfigTest, RejectedEnvironmentValueLeavesZeroAndNoSource) {
  // A bad value in the environment does not fail Parse, but it does not restore the default
  // either: backlog ends at 0, not 5.
  ASSERT_EQ(Run({}, {"PLX_BACKLOG=abc", "PLX_HOST_ID=99999999999999999999999"}), "");
  EXPECT_EQ(backlog_, 0);
  EXPECT_EQ(Source("backlog"), "");
  EXPECT_EQ(hostId_, UINT64_MAX);  // the extreme value of the kind
  EXPECT_EQ(Source("host-id"), "");
}

TEST_F(ConfigTest, RejectedEnvironmentValueLeavesRoomForFile) {
  Write(first_, R"({"backlog": "8"})");
  // The rejected value does not count as set, so the file may still supply 8.
  ASSERT_EQ(Run({}, {"PLX_BACKLOG=abc"}), "");
  EXPECT_EQ(backlog_, 8);
  EXPECT_EQ(Source("backlog"), "cfgfile");
}

TEST_F(ConfigTest, MissingPresetFileIsSkippedButNamedOneFails) {
  ASSERT_EQ(Run({}), "");
  const std::string missing = (dir_ / "missing.conf").string();
  // The same absence is an error once the file is named: naming it says that it is needed.
  EXPECT_EQ(Run({"-config-file", missing}), "open " + missing + ": no such file or directory");
}

// Naming a file through the environment counts like naming it on the command line.
TEST_F(ConfigTest, FileNamedInEnvironmentMustExist) {
  const std::string missing = (dir_ / "missing.conf").string();
  EXPECT_EQ(Run({}, {"PLX_CONFIG_FILE=" + missing}),
            "open " + missing + ": no such file or directory");
}

TEST_F(ConfigTest, EmptyFileFailsEvenWithVersion) {
  Write(first_, "");
  // The file is parsed before the version is printed, so its error is returned and the exit hook
  // is not called.
  const std::string err = Run({"-version"});
  EXPECT_THAT(err, StartsWith(first_ + ": "));
  EXPECT_THAT(err, HasSubstr("parse error"));
  EXPECT_EQ(out_, "");
}

TEST_F(ConfigTest, BadFileContents) {
  struct Case {
    std::string content;
    std::string error;  // a part of the error text
  };
  // Beyond 2^53 (9007199254740992) a double no longer holds every whole number, so numbers written
  // with a fraction or exponent are refused there: 9007199254740993.0 has already become ...992
  // when it is checked. 2^64 does not fit an unsigned 64-bit integer, is parsed as a double and is
  // refused for the same reason.
  const Case cases[] = {
      {"{", "parse error"},
      {"not json", "parse error"},
      {"[1,2]", "the top-level value must be a JSON object, not array"},
      {"\"text\"", "the top-level value must be a JSON object, not string"},
      {R"({"backlog": true})", "backlog: parse error"},
      {R"({"backlog": 2.5})", "backlog: 2.5 is not a whole number"},
      {R"({"host-id": 1e-7})", "host-id: 1e-7 is not a whole number"},
      {R"({"host-id": 2000000.5})", "host-id: 2000000.5 is not a whole number"},
      {R"({"host-id": 1e17})",
       "host-id: 100000000000000000 is too large to be read exactly from a JSON number; write "
       "it as a JSON string"},
      {R"({"host-id": 9007199254740993.0})", "host-id: 9007199254740992 is too large"},
      {R"({"host-id": 18446744073709551616})", "host-id: 18446744073709552000 is too large"},
      {R"({"host-id": -1})", "host-id: parse error"},
      {R"({"backlog": "1e400"})", "backlog: parse error"},
      {R"({"backlog": "99999999999999999999"})", "backlog: value out of range"},
      {std::string(300, '[') + std::string(300, ']'), "nesting deeper than"},
  };
  // One Config serves all cases, so a value that failed must not count as set, or later cases for
  // the same option would not be tried.
  for (const Case& c : cases) {
    Write(first_, c.content);
    const std::string err = Run({});
    EXPECT_THAT(err, StartsWith(first_ + ": ")) << c.content;
    EXPECT_THAT(err, HasSubstr(c.error)) << c.content;
  }
}

// A whole number written as a JSON number fills an integer option exactly, whatever its
// size; a text option still takes the number's general text form.
TEST_F(ConfigTest, WholeNumbersFillIntegerOptionsExactly) {
  struct Case {
    std::string content;
    int64_t backlog;
    uint64_t hostId;
  };
  // Digits without a fraction or exponent are parsed as integers, so 2^53 + 1 is exact here
  // although the same number with ".0" is refused. The largest accepted in that form here is 2^53
  // - 1. A string may use a base prefix: "0x10" is 16.
  const Case cases[] = {
      {R"({"backlog": 2000000, "host-id": 1234567})", 2000000, 1234567},
      {R"({"backlog": -9223372036854775808, "host-id": 18446744073709551615})", INT64_MIN,
       UINT64_MAX},
      {R"({"backlog": 9223372036854775807, "host-id": 9007199254740993})", INT64_MAX,
       9007199254740993u},
      {R"({"backlog": 2e6, "host-id": 9007199254740991.0})", 2000000, 9007199254740991u},
      {R"({"backlog": -0.0, "host-id": 1.5e3})", 0, 1500},
      {R"({"backlog": -7, "host-id": "0x10"})", -7, 16},
  };
  for (const Case& c : cases) {
    SetUp();  // a fresh configuration: set marks would keep the file from filling again
    Write(first_, c.content);
    ASSERT_EQ(Run({}), "") << c.content;
    EXPECT_EQ(backlog_, c.backlog) << c.content;
    EXPECT_EQ(hostId_, c.hostId) << c.content;
    EXPECT_EQ(Source("host-id"), "cfgfile");
  }
  // Uses the Config of the last case. Backlog and host-id are set by now, but api-token is not, so
  // the file can still fill it.
  Write(first_, R"({"api-token": 2000000})");
  ASSERT_EQ(Run({}), "");
  EXPECT_EQ(token_, "2e+06");
}

// Only regular files are read: a FIFO would block the start for ever, a device might
// never end. Whether the file was named or comes from the preset list, it is refused by
// name, at once. Parse runs in a child process, which a hang cannot take the test with it.
TEST_F(ConfigTest, FileThatIsNotRegularIsRefusedWithoutWaiting) {
  const std::string fifo = (dir_ / "fifo.conf").string();
  // Nobody opens the FIFO for writing, so a plain blocking open for reading would never return.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    std::string path;
  };
  // Reading /dev/null would end at once, so that case shows the refusal depends on the kind of
  // file and not on a timeout.
  const Case cases[] = {
      {{"-config-file", fifo}, fifo},
      {{}, fifo},  // in the preset list
      {{"-config-file", "/dev/null"}, "/dev/null"},
  };
  for (const Case& c : cases) {
    c_->ConfigFile = fifo + "," + second_;
    // Parsing happens in the child's copy, so this Config is still unparsed when the next case
    // starts.
    EXPECT_EQ(RunInChild(c.args), c.path + ": not a regular file") << c.path;
  }
}

TEST_F(ConfigTest, HugeFileIsRefusedWithoutReadingItAll) {
  // Valid JSON, so only its size can be the reason: the value alone fills the limit, and the text
  // around it adds 17 bytes.
  std::string big = R"({"api-token": ")" + std::string(kMaxConfigFileBytes, 'x') + "\"}";
  Write(first_, big);
  EXPECT_EQ(Run({}), first_ + ": file larger than 4194304 bytes");
}

// Unlike an absent file, a directory is skipped even when it is named. A null document counts as
// one without options.
TEST_F(ConfigTest, DirectoryAndNullDocumentAreSkipped) {
  std::filesystem::create_directories(first_);
  Write(second_, "null");
  ASSERT_EQ(Run({"-config-file", first_ + "," + second_}), "");
  EXPECT_EQ(backlog_, 5);
}

TEST_F(ConfigTest, UnreadableFileNamedOnCommandLineFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  // The content is valid, so the permissions removed next are the only possible cause of the
  // error. Root is skipped above because permissions do not stop it.
  Write(first_, "{}");
  ::chmod(first_.c_str(), 0);
  EXPECT_EQ(Run({"-config-file", first_}), "open " + first_ + ": permission denied");
}

// Checks values of several JSON types against both files and the command line. Log-level stays 3
// because the first file set it before the second offered 6. The array for log-type is passed
// over, as the command line has set that option, and the unknown key "nope" is no error.
TEST_F(ConfigTest, FileValuesTypesAndPrecedence) {
  Write(first_, R"({"backlog": "2000000", "nope": 1, "log-level": 3, "api-token": "t1",
                    "log-type": ["a", "b"], "verbose": true})");
  Write(second_, R"({"api-token": "t2", "host-id": "0x10", "log-level": 6})");
  ASSERT_EQ(Run({"-log-type", "stderr"}), "");
  EXPECT_EQ(backlog_, 2000000);
  EXPECT_EQ(logLevel_, 3);
  EXPECT_EQ(token_, "t1");  // the first file wins
  EXPECT_EQ(hostId_, 16u);
  EXPECT_EQ(logType_, "stderr");
  EXPECT_TRUE(verbose_);
  EXPECT_EQ(Source("log-type"), "cmdline");
  EXPECT_EQ(Source("api-token"), "cfgfile");
  EXPECT_EQ(Source("host-id"), "cfgfile");
}

// The list of files is settled before their contents are applied. The option then holds the third
// path, but that file is not read, so its backlog of 77 never arrives.
TEST_F(ConfigTest, ConfigFileKeyChangesValueButNotFilesRead) {
  const std::string third = (dir_ / "third.conf").string();
  Write(third, R"({"backlog": "77"})");
  Write(first_, R"({"config-file": ")" + third + R"("})");
  // The second file of the list is missing: still skipped, as the list was not named.
  ASSERT_EQ(Run({}), "");
  EXPECT_EQ(c_->ConfigFile, third);
  EXPECT_EQ(Source("config-file"), "cfgfile");
  EXPECT_EQ(backlog_, 5);
}

TEST_F(ConfigTest, EmptyCommandLineValueRecordsNoSource) {
  ASSERT_EQ(Run({"-api-token="}, {"PLX_API_TOKEN=fromenv"}), "");
  EXPECT_EQ(token_, "");               // set (so the environment cannot change it) ...
  EXPECT_EQ(Source("api-token"), "");  // ... yet no source, as its text did not change
}

TEST_F(ConfigTest, ArgumentListRecordsArgs) {
  c_->SetEnvironment({});
  // Parsing stops at the first argument that is not an option, so -log-level=1 after "rest" has no
  // effect and the default 4 stays. The source is "args" because the list is passed to Parse
  // directly.
  ASSERT_TRUE(c_->Parse({"-backlog", "2", "rest", "-log-level=1"}).ok());
  EXPECT_EQ(backlog_, 2);
  EXPECT_EQ(logLevel_, 4);
  EXPECT_EQ(Source("backlog"), "args");
}

// The errors arise at different points: an unknown name, a value that is not there, a bad boolean,
// and a value refused by the bundle option itself, whose own text is appended to the message.
TEST_F(ConfigTest, CommandLineErrorsAreReturned) {
  EXPECT_EQ(Run({"-nope"}), "flag provided but not defined: -nope");
  EXPECT_EQ(Run({"-backlog"}), "flag needs an argument: -backlog");
  EXPECT_EQ(Run({"-verbose=x"}), "invalid boolean value \"x\" for -verbose: parse error");
  EXPECT_EQ(Run({"-profile=zzz"}),
            "invalid value \"zzz\" for flag -profile: invalid bundle value zzz");
}

// An environment entry is split at its first '=', so a name with this prefix could never be
// matched.
TEST_F(ConfigTest, EnvironmentPrefixWithEqualsIsRefused) {
  c_->EnvPrefix = "P=X";
  EXPECT_EQ(Run({}), "invalid character in environment prefix: '='");
}

// At the exit no value from the file has been recorded and the store has not been asked, although
// a malformed file would already have been reported by then.
TEST_F(ConfigTest, VersionExitsBeforeLaterSources) {
  Write(first_, R"({"backlog": "8"})");
  UseStore([](ScriptedStore&) {});
  EXPECT_EQ(RunToExit({"-version", "-parameter-store-prefix=/p"}), 0);
  EXPECT_EQ(out_, "prog version 1.2.3\n");
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(Source("backlog"), "");
}

TEST_F(ConfigTest, BuildVersionExits) {
  EXPECT_EQ(RunToExit({"--build-version"}), 0);
  EXPECT_EQ(out_, "# Built today\n");
}

// Help is printed only after the environment and the files are applied, so it shows 6 and "syslog"
// rather than the defaults. The spaces are part of the check: values start in one column whatever
// the length of the name.
TEST_F(ConfigTest, HelpShowsValuesOfAllSources) {
  Write(first_, R"({"log-type": "syslog"})");
  EXPECT_EQ(RunToExit({"-h"}, {"PLX_BACKLOG=6"}), 0);
  EXPECT_THAT(out_, StartsWith("prog is a test program.\n\n"));
  EXPECT_THAT(out_, HasSubstr("  -backlog                     \"6\"\n"));
  EXPECT_THAT(out_, HasSubstr("  -log-type                    \"syslog\"\n"));
}

TEST_F(ConfigTest, HelpJsonWinsOverHelp) {
  EXPECT_EQ(RunToExit({"-help", "-help-json"}), 0);
  EXPECT_THAT(out_, StartsWith("{\"name\":\"prog\""));
  EXPECT_EQ(out_.find("Current value"), std::string::npos);
}

// Options without a source are listed with their defaults. A sensitive option still comes with its
// full text; the last field only marks it, so whoever prints the list has to hide it.
TEST_F(ConfigTest, CurrentConfigListsEveryOption) {
  c_->Hide({"host-id"});
  ASSERT_EQ(Run({"-api-token=s3"}), "");
  const CurrentOptions cur = c_->CurrentConfig();
  EXPECT_EQ(cur.size(), 14u);  // 7 built in + 7 declared, hidden ones included
  EXPECT_EQ(cur.at("api-token"), (CurrentOption{"s3", "cmdline", true}));
  EXPECT_EQ(cur.at("host-id"), (CurrentOption{"0", "", false}));
  EXPECT_EQ(cur.at("h"), (CurrentOption{"false", "", false}));
  EXPECT_EQ(cur.at("config-file").Value, first_ + "," + second_);
}

TEST_F(ConfigTest, LaterSourceFillsOnlyUnsetOptions) {
  Write(first_, R"({"log-level": "2"})");
  ASSERT_EQ(Run({"-backlog=1"}), "");
  // Backlog and log-level are already set and keep 1 and 2. The bad host-id leaves 0 without a
  // source, and the unknown name is ignored.
  c_->SetMultipleWithSource("api", {{"backlog", "9"},
                                    {"log-level", "6"},
                                    {"api-token", "fromapi"},
                                    {"host-id", "bad"},
                                    {"no-such", "1"}});
  EXPECT_EQ(backlog_, 1);
  EXPECT_EQ(logLevel_, 2);
  EXPECT_EQ(token_, "fromapi");
  EXPECT_EQ(Source("api-token"), "api");
  EXPECT_EQ(hostId_, 0u);
  EXPECT_EQ(Source("host-id"), "");
}

TEST_F(ConfigTest, BundlesSelectedInEachSource) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;
    int64_t backlog;
    int64_t logLevel;
    std::string backlogSource;
  };
  // Options filled by a bundle get the source that selected the bundle. A plain value from the
  // same source wins, so "fast" with -backlog=3 gives 3. Between sources the earlier one wins: a
  // bundle from the command line beats a plain 7 in the file, while PLX_LOG_LEVEL=5 keeps its
  // value and leaves only backlog to a "slow" from the file.
  const Case cases[] = {
      {{"-profile=fast"}, {}, "", 9, 4, "cmdline"},
      {{"-profile=fast", "-backlog=3"}, {}, "", 3, 4, "cmdline"},
      {{}, {"PLX_PROFILE=slow"}, "", 1, 2, "environ"},
      {{}, {"PLX_PROFILE=slow", "PLX_BACKLOG=4"}, "", 4, 2, "environ"},
      {{}, {}, R"({"profile": "slow"})", 1, 2, "cfgfile"},
      {{}, {"PLX_LOG_LEVEL=5"}, R"({"profile": "slow"})", 1, 5, "cfgfile"},
      {{"-profile=fast"}, {}, R"({"backlog": "7"})", 9, 4, "cmdline"},
  };
  for (const Case& c : cases) {
    SetUp();
    // An empty file would be a parse error, so a case without file content gets an empty object.
    Write(first_, c.file.empty() ? "{}" : c.file);
    ASSERT_EQ(Run(c.args, c.env), "") << c.file;
    EXPECT_EQ(backlog_, c.backlog) << testing::PrintToString(c.args) << c.file;
    EXPECT_EQ(logLevel_, c.logLevel) << testing::PrintToString(c.args) << c.file;
    EXPECT_EQ(Source("backlog"), c.backlogSource) << testing::PrintToString(c.args) << c.file;
  }
}

TEST_F(ConfigTest, BundleFromLaterSource) {
  // Nothing is set by this run, so everything is still open to the later source.
  ASSERT_EQ(Run({}), "");
  c_->SetMultipleWithSource("api", {{"profile", "fast"}, {"backlog", "2"}});
  EXPECT_EQ(backlog_, 2);  // a plain value beats a bundle's in the same call
  EXPECT_TRUE(verbose_);
  EXPECT_EQ(Source("verbose"), "api");
}

TEST_F(ConfigTest, ParameterStoreFillsWhatFilesLeft) {
  Write(first_, R"({"backlog": "8"})");
  // Under "/a/", the file's backlog of 8 beats the store's 1, and the parameter that is only the
  // prefix sets nothing. For api-token the first path wins. A name without the prefix is used as
  // it stands, so "log-type" is filled, while "maybe" is no boolean and leaves verbose false
  // without a source.
  UseStore([](ScriptedStore& s) {
    s.pages["/a/"] = {std::optional(Page({{"/a/backlog", "1"}, {"/a/log-level", "2"}}, "t1")),
                      std::optional(Page({{"/a/api-token", "tok-a"}, {"/a/", "x"}}))};
    s.pages["/b/"] = {std::optional(Page({{"/b/api-token", "tok-b"},
                                          {"/b/host-id", "42"},
                                          {"/b/verbose", "maybe"},
                                          {"log-type", "stderr"}}))};
  });
  ASSERT_EQ(Run({"-parameter-store-prefix=/a,/b"}), "");
  // One client serves both paths. They are read in the order given, each to its last page before
  // the next begins.
  EXPECT_EQ(factoryCalls_, 1);
  EXPECT_EQ(requests_, (std::vector<ScriptedStore::Request>{
                           {"/a/", std::nullopt}, {"/a/", "t1"}, {"/b/", std::nullopt}}));
  EXPECT_EQ(backlog_, 8);
  EXPECT_EQ(logLevel_, 2);
  EXPECT_EQ(token_, "tok-a");
  EXPECT_EQ(hostId_, 42u);
  EXPECT_EQ(logType_, "stderr");
  EXPECT_FALSE(verbose_);
  EXPECT_EQ(Source("log-level"), "awsps");
  EXPECT_EQ(Source("verbose"), "");
}

TEST_F(ConfigTest, ParameterStorePrefixFromEnvironmentOrFile) {
  // The prefix itself comes from a file here, so the store can be consulted only after the files
  // are applied.
  Write(first_, R"({"parameter-store-prefix": "/f"})");
  UseStore([](ScriptedStore& s) { s.pages["/f/"] = {std::optional(Page({{"/f/backlog", "3"}}))}; });
  ASSERT_EQ(Run({}), "");
  EXPECT_EQ(backlog_, 3);
  EXPECT_EQ(requests_.size(), 1u);
}

// Without a prefix the factory must not even be called, so programs that do not use the store
// never create a client.
TEST_F(ConfigTest, NoPrefixNoClient) {
  UseStore([](ScriptedStore&) {});
  ASSERT_EQ(Run({}), "");
  EXPECT_EQ(factoryCalls_, 0);
}

TEST_F(ConfigTest, ParameterStoreFailures) {
  c_->SetParameterStoreFactory([]() -> core::Result<std::unique_ptr<ParameterStoreClient>> {
    return core::Error("no region");
  });
  EXPECT_EQ(Run({"-parameter-store-prefix=/p"}), "no region");
  // A factory may also succeed with a null pointer, which has to be reported and not used.
  c_->SetParameterStoreFactory([]() -> core::Result<std::unique_ptr<ParameterStoreClient>> {
    return std::unique_ptr<ParameterStoreClient>();
  });
  EXPECT_EQ(Run({"-parameter-store-prefix=/p"}), "failed to create ssm client");
  UseStore([](ScriptedStore& s) { s.pages["/p/"] = {core::Error("AccessDenied: no")}; });
  EXPECT_EQ(Run({"-parameter-store-prefix=/p"}), "AccessDenied: no");
  // The log already holds the request for "/p/" from the store before, so this is counted as the
  // second one; with a single entry in the script it still gets that entry.
  UseStore([](ScriptedStore& s) { s.pages["/p/"] = {std::optional<ParameterPage>()}; });
  EXPECT_EQ(Run({"-parameter-store-prefix=/p"}), "unexpected EOF");
}

TEST(ParameterStoreTest, PagingAndNamingRules) {
  std::vector<ScriptedStore::Request> log;
  ScriptedStore s(&log);
  // A page may have gaps. An empty slot and a parameter without a name are skipped, while a name
  // without a value gives the empty text, as "b" shows.
  ParameterPage withHole = Page({{"/x/a", "1"}}, "same");
  withHole.parameters.push_back(std::nullopt);
  withHole.parameters.push_back(StoredParameter{std::nullopt, std::string("v")});
  withHole.parameters.push_back(StoredParameter{std::string("/x/b"), std::nullopt});
  s.pages["/x/"] = {std::optional(Page({}, "same")), std::optional(withHole)};
  // The empty part after the comma in "/x," asks for the root path "/". There "/x/a" becomes
  // "x/a", a different name from the "a" found under "/x/".
  s.pages["/"] = {std::optional(Page({{"/", "root"}, {"/c", "3"}, {"/x/a", "late"}}))};
  const ParameterStoreRead r = ReadParameterStore(&s, "/x,");
  EXPECT_TRUE(r.error.ok());
  // The second page hands back the token it was sent: the path is done.
  EXPECT_EQ(log, (std::vector<ScriptedStore::Request>{
                     {"/x/", std::nullopt}, {"/x/", "same"}, {"/", std::nullopt}}));
  EXPECT_EQ(r.values, (Table{{"a", "1"}, {"b", ""}, {"c", "3"}, {"x/a", "late"}}));
}

TEST(ParameterStoreTest, EndlessPagingIsCutOff) {
  class Endless final : public ParameterStoreClient {
   public:
    int calls = 0;
    core::Result<std::optional<ParameterPage>> GetParametersByPath(
        const std::string&, const std::optional<std::string>&) override {
      // A new token each time, so the rule that a repeated token ends the path never applies and
      // only the page limit stops the loop.
      return std::optional(Page({}, "t" + std::to_string(++calls)));
    }
  } endless;
  const ParameterStoreRead r = ReadParameterStore(&endless, "/p");
  EXPECT_EQ(r.error.message(), "parameter store: more than 1000 pages under /p/");
  EXPECT_EQ(endless.calls, kMaxPagesPerPath);
  // An empty prefix gives no values, even with a null client.
  EXPECT_TRUE(ReadParameterStore(nullptr, "").values.empty());
}

TEST(JsonValueTextTest, TextForms) {
  // Numbers go through a double and change to exponent form at 1000000 and below 0.0001; the cases
  // lie on both sides of these borders. Values past 2^53 are rounded, as the 20-digit one shows.
  // Object members come out sorted by key, whatever their order in the document.
  const std::pair<const char*, const char*> cases[] = {
      {R"("text")", "text"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"30", "30"},
      {"30.0", "30"},
      {"-2.5", "-2.5"},
      {"123456", "123456"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {R"(["a", "b"])", "[a b]"},
      {R"(["a", ["b", 1], null])", "[a [b 1] <nil>]"},
      {R"({"k": 1, "a": "x"})", "[a:x k:1]"},
      {"[]", "[]"},
  };
  for (const auto& [json, text] : cases)
    EXPECT_EQ(JsonValueText(nlohmann::json::parse(json)), text) << json;
}

TEST(NormalizeTest, EnvironmentEntriesBecomeOptionNames) {
  // The prefix must match in exact case and be followed by an underscore. The rest is lowercased
  // with '_' turned into '-', and the value starts after the first '=', so "a=b" survives whole.
  // An entry without '=' is dropped, but "PLX_" with a value stays under an empty name.
  const std::vector<std::string> env = {
      "PLX_API_TOKEN=a=b", "PLX_LOG_MAX_SIZE=3", "PLX_Mixed_Case=x", "PLX_=empty",
      "PLX_NOVALUE",       "PATH=/bin",          "plx_low=1"};
  EXPECT_EQ(
      NormalizeEnvironment("PLX", env),
      (Table{{"api-token", "a=b"}, {"log-max-size", "3"}, {"mixed-case", "x"}, {"", "empty"}}));
}

}  // namespace
}  // namespace plx::config
