// Runs the built plx-aggregator program as a process and checks every start-up exit
// status and message it can reach today, with the local API stand-in as the API.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standin.h"

namespace plx::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("agent_startup_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // An empty configuration file keeps the host's own files out of the test.
    conf_ = (dir_ / "agent.conf").string();
    std::ofstream(conf_) << "{}";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts the program with only the given environment (plus the configuration file),
  // standard output to a file of the test and standard error to `errFd` (-1: a file too).
  pid_t Spawn(std::vector<std::string> args, std::vector<std::string> env, int errFd = -1) {
    env.push_back("PLX_CONFIG_FILE=" + conf_);
    const fs::path outPath = dir_ / "stdout", errPath = dir_ / "stderr";
    std::vector<std::string> argv = {PLX_AGENT_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e =
          errFd >= 0 ? errFd : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    return pid;
  }

  // The exit status (128 + the signal for a killed program); a program still running after
  // `limit` is killed and counted as a failure.
  int WaitOrKill(pid_t pid, std::chrono::seconds limit) {
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << "the program did not end within " << limit.count() << " s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

  // Runs the program to its end, with a generous limit after which it is killed.
  Outcome Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    Outcome r;
    r.status = WaitOrKill(Spawn(std::move(args), std::move(env)), std::chrono::seconds(60));
    r.out = ReadAll(dir_ / "stdout");
    r.err = ReadAll(dir_ / "stderr");
    return r;
  }

  std::unique_ptr<standin::StandIn> StartApi(standin::Options o) {
    o.quiet = true;
    auto s = std::make_unique<standin::StandIn>(std::move(o), [](const std::string&) {});
    EXPECT_TRUE(s->Start().ok());
    return s;
  }

  fs::path dir_;
  std::string conf_;
};

const std::vector<std::string> kCredentials = {"PLX_API_TOKEN=tok", "PLX_HOST_ID=42"};

// Options that take start-up past the options to its first step that needs a listener and
// end it there ("no listening URIs", status 1), with the lock in the test's folder.
std::vector<std::string> UpToListeners(const fs::path& dir, std::vector<std::string> args) {
  for (const char* a : {"-aggr-uri=", "-aggr-bin-uri=", "-aggr-unix-bin-uri="}) args.push_back(a);
  args.push_back("-lock-dir=" + (dir / "lock").string());
  return args;
}
// An API address on loopback where nothing listens, for runs that must not reach the
// default one.
const char kClosedApi[] = "-api-uri=http://127.0.0.1:1/api";

TEST_F(StartupTest, PrintersEndWithStatusZero) {
  Outcome r = Run({"-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "plx-aggregator version 1.0.0\n");

  r = Run({"--build-version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("# Built "));

  r = Run({"-help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("plx-aggregator is Plexamor's metrics collector"));
  EXPECT_THAT(r.out, Not(HasSubstr("-dump-secret")));
  EXPECT_THAT(r.out, Not(HasSubstr("-dump-endpoint")));

  r = Run({"-help-json"});
  EXPECT_EQ(r.status, 0);
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["name"], "plx-aggregator");
  EXPECT_EQ(doc["options"].size(), 23u);  // 36 agent and 7 built-in options, 20 hidden
}

TEST_F(StartupTest, LicenseAndHiddenUsageNeedNoCredentials) {
  const char* src = std::getenv("PLX_SOURCE_DIR");
  const std::string terms = ReadAll(fs::path(src ? src : ".") / "src/agent/usage_terms.txt");
  ASSERT_FALSE(terms.empty());
  Outcome r = Run({"-license"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, terms + "\n");

  r = Run({"-help-secret", "-api-token=abc", "-dump-secret=xyz"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("  -dump-secret                 \"<sensitive>\"\n"));
  EXPECT_THAT(r.out, HasSubstr("  -api-token                   \"<sensitive>\"\n"));
  EXPECT_THAT(r.out, HasSubstr("  -robust-rate                 \"1\"\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("abc")));
  EXPECT_THAT(r.out, Not(HasSubstr("xyz")));
}

TEST_F(StartupTest, RequiredOptionsAndBadInput) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string line;  // on standard error
  };
  const Case cases[] = {
      {{"-nope"}, {}, 1, "flag provided but not defined: -nope"},
      {{"-host-id", "x"}, {}, 1, "invalid value \"x\" for flag -host-id: parse error"},
      {{"-host-id=42"}, {}, 3, "api-token flag required."},
      {{"-api-token=t"}, {}, 1, "host-id flag required."},
      {{"-api-token=t"}, {"PLX_HOST_ID=abc"}, 1, "host-id flag required."},
      {{}, {"PLX_API_TOKEN=t"}, 1, "host-id flag required."},
      {{"-fetch-config=false", "-log-type=Stderr"},
       kCredentials,
       1,
       "illegal value for --log-type: Stderr"},
      {{"-fetch-config=false", "-proxy-uri=ftp://127.0.0.1:1"},
       kCredentials,
       4,
       "bad proxy: unknown scheme ftp"},
      // Every payload is compressed at this level: one the compressor refuses is fatal.
      {{"-fetch-config=false", "-compression-level=99"},
       kCredentials,
       1,
       "illegal value for --compression-level: 99 (from -2 to 9)"},
      {{"-fetch-config=false"},
       {"PLX_API_TOKEN=t", "PLX_HOST_ID=1", "PLX_COMPRESSION_LEVEL=4294967302"},
       1,
       "illegal value for --compression-level: 4294967302 (from -2 to 9)"},
      // Instance metadata is switched off: the test never reaches a link-local address.
      {{"-fetch-config=false", "-parameter-store-prefix=/plx"},
       {"PLX_API_TOKEN=t", "PLX_HOST_ID=1", "AWS_EC2_METADATA_DISABLED=true"},
       1,
       "no AWS region found (AWS_REGION, AWS_DEFAULT_REGION, config file, instance metadata is "
       "disabled)"},
  };
  for (const Case& c : cases) {
    const Outcome r = Run(c.args, c.env);
    const std::string label = testing::PrintToString(c.args) + testing::PrintToString(c.env);
    EXPECT_EQ(r.status, c.status) << label << r.err;
    EXPECT_THAT(r.err, HasSubstr("[FATAL] pid[")) << label;
    EXPECT_THAT(r.err, HasSubstr(c.line + "\n")) << label << r.err;
  }
}

TEST_F(StartupTest, BrokenConfigurationFileIsFatal) {
  std::ofstream(conf_) << "{\"backlog\": 2000000.5}";
  const Outcome r = Run({"-version"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr(conf_ + ": backlog: 2000000.5 is not a whole number"));
  EXPECT_EQ(r.out, "");
}

// A real host id, seven digits or more, written as a JSON number in the configuration file.
TEST_F(StartupTest, HostIdWrittenAsAJsonNumberIsTaken) {
  std::ofstream(conf_) << "{\"host-id\": 1234567, \"api-token\": \"tok\"}";
  const Outcome r =
      Run(UpToListeners(dir_, {"-fetch-config=false", "-log-type=stderr", kClosedApi}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("no listening URIs"));
  EXPECT_TRUE(fs::exists(dir_ / "lock" / "plx-aggregator_1234567")) << r.err;
}

// A listener port beyond 16 bits is refused when the listener opens, not wrapped (70000
// would bind 4464).
TEST_F(StartupTest, ListenerPortOutOfRangeIsFatal) {
  const Outcome r =
      Run({"-fetch-config=false", "-log-type=stderr", "-aggr-uri=127.0.0.1:70000", "-aggr-bin-uri=",
           "-aggr-unix-bin-uri=", "-lock-dir=" + (dir_ / "lock").string(), kClosedApi},
          kCredentials);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("[FATAL] pid["));
  EXPECT_THAT(r.err, HasSubstr("address 127.0.0.1:70000: invalid port\n"));
}

// Values of the API's stored configuration that start-up would refuse are dropped with a
// warning each, and start-up goes on with the values the options had.
TEST_F(StartupTest, RefusedStoredValuesAreWarnedAboutAndIgnored) {
  standin::Options o;
  o.agent_config = R"({"compression-level": 99, "profiling": "cpu/1ns"})";
  auto api = StartApi(o);
  const Outcome r =
      Run(UpToListeners(dir_, {"-api-uri=" + api->BaseUrl(), "-log-type=stderr"}), kCredentials);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("no listening URIs"));
  EXPECT_THAT(r.err, HasSubstr("[WARN] pid["));
  EXPECT_THAT(r.err, HasSubstr("ignoring compression-level \"99\" from the API's configuration: "
                               "illegal value for --compression-level: 99 (from -2 to 9)\n"));
  EXPECT_THAT(r.err, HasSubstr("ignoring profiling \"cpu/1ns\" from the API's configuration: "
                               "prof: bad duration in option 'cpu/1ns': interval is under 1s\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("] illegal value")));  // no fatal line for it
  EXPECT_THAT(r.err, Not(HasSubstr("will send")));
}

// The exits with a status of their own end the process even when the line cannot be
// written: standard error is a pipe that nobody reads and that is full already.
TEST_F(StartupTest, StatusExitsEndEvenWhenStandardErrorBlocks) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
  };
  const Case cases[] = {
      {{}, {"PLX_HOST_ID=42"}, 3},
      {{"-fetch-config=false", "-proxy-uri=ftp://127.0.0.1:1"}, kCredentials, 4},
      {{kClosedApi}, kCredentials, 7},
      // A fatal log line (status 1): "host-id flag required.".
      {{}, {"PLX_API_TOKEN=t"}, 1},
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string chunk(65536, 'x');
  while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);  // the program's writes now block
  std::vector<pid_t> children;
  for (const Case& c : cases) children.push_back(Spawn(c.args, c.env, fds[1]));
  ::close(fds[1]);
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_EQ(WaitOrKill(children[i], std::chrono::seconds(30)), cases[i].status)
        << testing::PrintToString(cases[i].args);
  }
  ::close(fds[0]);
}

TEST_F(StartupTest, SmallBacklogWarnsAndGoesOn) {
  const Outcome r = Run(
      UpToListeners(dir_, {"-fetch-config=false", "-log-type=stderr", "-backlog=3", kClosedApi}),
      kCredentials);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("[WARN] pid["));
  EXPECT_THAT(r.err, HasSubstr("] backlog capacity (backlog + backlog-extra) 10 is less than the "
                               "minimum required 12.\n"));
  EXPECT_THAT(r.err, HasSubstr("no listening URIs"));
}

TEST_F(StartupTest, LogFileReceivesLinesAfterSetUp) {
  const fs::path logDir = dir_ / "logs";
  fs::create_directories(logDir);
  const Outcome r = Run(UpToListeners(dir_, {"-fetch-config=false", "-log-type", "file", "-log-dir",
                                             logDir.string(), kClosedApi}),
                        kCredentials);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(ReadAll(logDir / "plx-aggregator.log"), HasSubstr("no listening URIs"));
}

TEST_F(StartupTest, LogFileThatCannotBeOpenedIsFatal) {
  std::ofstream(dir_ / "plain") << "x";
  const std::string logDir = (dir_ / "plain" / "sub").string();
  const Outcome r =
      Run({"-fetch-config=false", "-log-type=file", "-log-dir=" + logDir}, kCredentials);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("[FATAL]"));
  EXPECT_THAT(r.err, HasSubstr(logDir));
}

TEST_F(StartupTest, ConfigurationFetchFailureEndsWithSeven) {
  standin::Options o;
  o.fail.push_back({"/hosts/*/agents/*/config", 500, {}});
  auto api = StartApi(o);
  const Outcome r = Run({"-api-uri=" + api->BaseUrl(), "-log-type=stderr"}, kCredentials);
  EXPECT_EQ(r.status, 7);
  EXPECT_THAT(r.err, HasSubstr("[FATAL] pid["));
  EXPECT_THAT(r.err, HasSubstr("failed to get config from the API: HTTP Status Code: 500"));
}

TEST_F(StartupTest, UnreachableApiEndsWithSeven) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);  // nothing listens there now
  const Outcome r =
      Run({"-api-uri=http://127.0.0.1:" + std::to_string(port) + "/api", "-log-type=stderr"},
          kCredentials);
  EXPECT_EQ(r.status, 7);
  EXPECT_THAT(r.err, HasSubstr("failed to get config from the API: "));
}

TEST_F(StartupTest, FetchedConfigurationFillsOnlyUnsetOptions) {
  standin::Options o;
  o.agent_config = R"({"log-type": "bogus", "backlog": 3})";
  auto api = StartApi(o);
  // The API's log type is applied when nothing else set it ...
  Outcome r = Run({"-api-uri=" + api->BaseUrl()}, kCredentials);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("illegal value for --log-type: bogus"));
  // ... but the command line wins, and a backlog from the API does not reach the record.
  r = Run(UpToListeners(dir_, {"-api-uri=" + api->BaseUrl(), "-log-type=stderr"}), kCredentials);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("no listening URIs"));
  EXPECT_THAT(r.err, Not(HasSubstr("backlog capacity")));
  EXPECT_EQ(api->Count("config"), 2);
}

}  // namespace
}  // namespace plx::agent
