// The installed layout (cmake --install into a temporary prefix), the service files it
// holds checked by their own tools and against the agent's option defaults, and the
// sample configuration read through the agent's real option path.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/options.h"
#include "config/config.h"
#include "core/textfmt.h"
#include "packaging/run_command.h"
#include "proc/exit.h"
#include "proc/signals.h"

namespace plx::packaging_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The settings of a systemd unit file, key → values in file order.
std::multimap<std::string, std::string> UnitSettings(const std::string& text) {
  std::multimap<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

std::string One(const std::multimap<std::string, std::string>& s, const std::string& key) {
  auto [b, e] = s.equal_range(key);
  return b == e ? std::string() : b->second;
}

std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Strips a leading "/var/run/" or "/run/"-style base and trailing slashes.
std::string Below(std::string path, const std::vector<std::string>& bases) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (const std::string& b : bases)
    if (path.starts_with(b)) return path.substr(b.size());
  return {};
}

// Reads one configuration file through the agent's option declarations, as start-up does.
bool LoadThroughOptions(const std::string& path, config::Config& cfg, agent::AgentOptions& o) {
  agent::PresetConfig(cfg);
  agent::DeclareOptions(cfg, o);
  cfg.SetEnvironment({});
  cfg.SetCommandLine({"--config-file=" + path});
  const core::Error err = cfg.Parse();
  EXPECT_TRUE(err.ok()) << path << ": " << err.message();
  return err.ok();
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = new std::string(MakeTempDir("plx-install"));
    install_ =
        new CommandResult(RunCommand({"cmake", "--install", PLX_BUILD_DIR, "--prefix", *prefix_}));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*prefix_, ec);
    delete prefix_;
    delete install_;
  }
  void SetUp() override { ASSERT_EQ(install_->status, 0) << install_->output; }
  static std::string P(const std::string& rel) { return *prefix_ + "/" + rel; }

  static std::string* prefix_;
  static CommandResult* install_;
};
std::string* InstallTest::prefix_ = nullptr;
CommandResult* InstallTest::install_ = nullptr;

TEST_F(InstallTest, LaysOutEveryFile) {
  struct Want {
    std::string path;
    mode_t mode;
  };
  const std::vector<Want> files = {
      {"sbin/plx-aggregator", 0755},
      {"lib/systemd/system/plx-aggregator.service", 0644},
      {"share/plx-aggregator/freebsd/plx_aggregator", 0755},
      {"etc/plexamor/plx-aggregator.conf", 0640},
      {"etc/default/plx-aggregator", 0600},
      {"share/man/man8/plx-aggregator.8", 0644},
      {"share/doc/plx-aggregator/README.md", 0644},
      {"share/doc/plx-aggregator/plx-aggregator.conf.example", 0644},
      {"share/doc/plx-aggregator/copyright", 0644},
  };
  for (const Want& w : files) {
    struct stat st {};
    ASSERT_EQ(::stat(P(w.path).c_str(), &st), 0) << w.path << " is missing";
    EXPECT_TRUE(S_ISREG(st.st_mode)) << w.path;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
  }
  // The installed program is the agent and runs.
  const CommandResult version = RunCommand({P("sbin/plx-aggregator"), "--version"});
  EXPECT_EQ(version.status, 0) << version.output;
  EXPECT_THAT(version.output, HasSubstr(agent::kProgramVersion));
}

TEST_F(InstallTest, UnitPointsIntoThePrefixAndVerifies) {
  const auto unit = UnitSettings(ReadWholeFile(P("lib/systemd/system/plx-aggregator.service")));
  EXPECT_EQ(One(unit, "ExecStart"), P("sbin/plx-aggregator"));
  // "-": a missing environment file is no error.
  EXPECT_EQ(One(unit, "EnvironmentFile"), std::string("-").append(P("etc/default/plx-aggregator")));
  if (!HaveProgram("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  const CommandResult r = RunCommand(
      {"systemd-analyze", "verify", "--man=no", P("lib/systemd/system/plx-aggregator.service")});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
}

// The unit creates exactly the folders the agent's defaults point at, gives no
// capability, and waits longer than the agent's shutdown budget.
TEST_F(InstallTest, UnitMatchesTheAgentsDefaults) {
  config::Config cfg;
  agent::AgentOptions o;
  agent::PresetConfig(cfg);
  agent::DeclareOptions(cfg, o);
  const auto unit = UnitSettings(ReadWholeFile(P("lib/systemd/system/plx-aggregator.service")));
  const std::vector<std::string> runtime = Words(One(unit, "RuntimeDirectory"));
  const std::vector<std::string> runBases = {"/var/run/", "/run/"};
  for (const std::string& dir : {o.runDir, o.runDir + "/plx-aggregator"}) {
    const std::string rel = Below(dir, runBases);
    EXPECT_THAT(runtime, ::testing::Contains(rel)) << dir;
  }
  EXPECT_THAT(runtime,
              ::testing::Contains("lock/" + Below(o.lockDir, {"/var/lock/", "/run/lock/"})));
  EXPECT_EQ(One(unit, "LogsDirectory"), Below(o.logDir, {"/var/log/"}));
  // The state file lives in the state directory, not in the service's private /tmp.
  EXPECT_EQ(One(unit, "Environment"),
            "PLX_SAVE_FILE=/var/lib/" + One(unit, "StateDirectory") + "/aggregator.dat");
  EXPECT_EQ(One(unit, "PrivateTmp"), "yes");
  EXPECT_EQ(One(unit, "CapabilityBoundingSet"), "");
  EXPECT_EQ(unit.count("CapabilityBoundingSet"), 1u);
  EXPECT_EQ(One(unit, "KillSignal"), "SIGTERM");
  const std::string stop = One(unit, "TimeoutStopSec");
  ASSERT_TRUE(stop.ends_with("s")) << stop;
  EXPECT_GT(std::chrono::seconds(std::stoi(stop)), proc::kShutdownBudget + std::chrono::seconds(5));
  EXPECT_EQ(One(unit, "User"), "plexamor");
  EXPECT_EQ(One(unit, "Restart"), "on-failure");
}

// A time span of a unit file in whole seconds ("30s" or "30"); the tests use no other form.
int WholeSeconds(const std::string& key, std::string span) {
  if (span.ends_with("s")) span.pop_back();
  if (span.empty() || span.find_first_not_of("0123456789") != std::string::npos) {
    ADD_FAILURE() << key << "=" << span << ": not a span of whole seconds";
    return -1;
  }
  return std::stoi(span);
}

// Whether systemd stops restarting a unit whose service fails at once, again and again:
// it does when StartLimitBurst starts fall within StartLimitIntervalSec (defaults 5 and
// 10 s; an interval of 0 turns the limit off), the starts being RestartSec apart.
bool GivesUpOnFastFailures(const std::multimap<std::string, std::string>& unit) {
  auto value = [&](const std::string& key, const std::string& def) {
    const std::string v = One(unit, key);
    return WholeSeconds(key, v.empty() ? def : v);
  };
  const int interval = value("StartLimitIntervalSec", "10");
  const int burst = value("StartLimitBurst", "5");
  const int delay = value("RestartSec", "0");
  if (interval == 0) return false;
  return (burst - 1) * delay < interval;
}

// A per-host collector comes back by itself after any failure that restarting can mend
// (an API outage at boot ends the agent with status 7), after a pause, and never gives up
// for good; a missing token (3) or a bad proxy (4) is not restarted.
TEST_F(InstallTest, UnitRestartsAfterAPauseAndNeverGivesUp) {
  const auto unit = UnitSettings(ReadWholeFile(P("lib/systemd/system/plx-aggregator.service")));
  EXPECT_EQ(One(unit, "Restart"), "on-failure");
  EXPECT_FALSE(GivesUpOnFastFailures(unit));
  EXPECT_GE(WholeSeconds("RestartSec", One(unit, "RestartSec")), 10)
      << "a fleet restarting faster hammers an API that is down";
  const std::vector<std::string> prevented = Words(One(unit, "RestartPreventExitStatus"));
  EXPECT_THAT(prevented, ::testing::UnorderedElementsAre(std::to_string(proc::kExitNoApiToken),
                                                         std::to_string(proc::kExitBadProxy)));
}

// The rc.d script run with a stand-in for rc.subr that prints the command it would start.
class RcScriptTest : public InstallTest {
 protected:
  // The words of the command line "start" runs, and the script's pid file.
  void Expand(std::vector<std::string>& words, std::string& pidfile) {
    const std::string dir = MakeTempDir("plx-rc");
    const std::string subr = dir + "/rc.subr";
    std::ofstream(subr) << "load_rc_config() { :; }\n"
                           "run_rc_command() { echo \"$pidfile\"; echo $command $command_args; }\n";
    std::string text = ReadWholeFile(P("share/plx-aggregator/freebsd/plx_aggregator"));
    const std::string include = ". /etc/rc.subr";
    const size_t at = text.find(include);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, include.size(), ". " + subr);
    const std::string script = dir + "/plx_aggregator";
    std::ofstream(script) << text;
    const CommandResult r = RunCommand({"sh", script, "start"});
    fs::remove_all(dir);
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    std::string command;
    std::getline(lines, pidfile);
    std::getline(lines, command);
    words = Words(command);
  }
};

TEST_F(RcScriptTest, ParsesAndStartsTheAgentUnderASupervisor) {
  const std::string script = P("share/plx-aggregator/freebsd/plx_aggregator");
  const CommandResult r = RunCommand({"sh", "-n", script});
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> words;
  std::string pidfile;
  Expand(words, pidfile);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.front(), "/usr/sbin/daemon");
  EXPECT_THAT(words, ::testing::Contains(P("sbin/plx-aggregator")));
  EXPECT_THAT(words, ::testing::Contains("--save-file=/var/db/plexamor/aggregator.dat"));
}

// daemon(8) restarts the agent after a pause whenever it ends, and its pid file is the
// supervisor's: stop signals daemon, which ends the agent without restarting it (with the
// agent's pid, stop would only make daemon restart it).
TEST_F(RcScriptTest, SupervisorRestartsTheAgentAfterAPause) {
  std::vector<std::string> words;
  std::string pidfile;
  Expand(words, pidfile);
  // daemon's own options come before the program it runs.
  const auto program = std::find(words.begin(), words.end(), P("sbin/plx-aggregator"));
  ASSERT_NE(program, words.end());
  const std::vector<std::string> options(words.begin() + 1, program);
  auto valueOf = [&](const std::string& flag) {
    const auto it = std::find(options.begin(), options.end(), flag);
    return it == options.end() || it + 1 == options.end() ? std::string() : *(it + 1);
  };
  EXPECT_THAT(options, ::testing::Contains("-r"));
  EXPECT_GE(WholeSeconds("-R", valueOf("-R")), 10)
      << "a fleet restarting faster hammers an API that is down";
  EXPECT_FALSE(pidfile.empty());
  EXPECT_EQ(valueOf("-P"), pidfile);
  EXPECT_THAT(options, ::testing::Not(::testing::Contains("-p")));
}

// Both shipped configurations load through the agent's own option path: every key is an
// option and takes the value written.
TEST_F(InstallTest, SampleConfigurationsLoadThroughTheAgentsOptions) {
  for (const std::string rel : {"etc/plexamor/plx-aggregator.conf",
                                "share/doc/plx-aggregator/plx-aggregator.conf.example"}) {
    config::Config cfg;
    agent::AgentOptions o;
    ASSERT_TRUE(LoadThroughOptions(P(rel), cfg, o)) << rel;
    const std::string text = ReadWholeFile(P(rel));
    const config::CurrentOptions current = cfg.CurrentConfig();
    size_t fromFile = 0;
    for (const auto& [name, opt] : current) {
      if (opt.Source != config::kSourceCfgfile) continue;
      ++fromFile;
      EXPECT_THAT(text, HasSubstr("\"" + name + "\"")) << rel;
    }
    size_t keys = 0;
    for (size_t at = text.find("\": "); at != std::string::npos; at = text.find("\": ", at + 1))
      ++keys;
    EXPECT_EQ(fromFile, keys) << rel << ": a key the agent does not take";
  }
}

// The host id is written as a JSON number in both files; a real one, which has seven
// digits or more, is taken as written.
TEST_F(InstallTest, SampleConfigurationsTakeARealHostIdAsWritten) {
  const std::string dir = MakeTempDir("plx-conf");
  for (const std::string rel : {"etc/plexamor/plx-aggregator.conf",
                                "share/doc/plx-aggregator/plx-aggregator.conf.example"}) {
    for (const uint64_t id : {uint64_t{1234567}, uint64_t{9007199254740993}}) {
      std::string text = ReadWholeFile(P(rel));
      const std::string key = "\"host-id\": ";
      const size_t at = text.find(key);
      ASSERT_NE(at, std::string::npos) << rel;
      const size_t end = text.find_first_of(",\n}", at + key.size());
      text.replace(at + key.size(), end - at - key.size(), std::to_string(id));
      const std::string path = dir + "/edited.conf";
      std::ofstream(path, std::ios::trunc) << text;
      config::Config cfg;
      agent::AgentOptions o;
      EXPECT_TRUE(LoadThroughOptions(path, cfg, o)) << rel << " with " << id;
      EXPECT_EQ(o.hostId, id) << rel;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace plx::packaging_test
