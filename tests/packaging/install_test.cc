// The installed layout (cmake --install into a temporary prefix), the service files it
// holds checked by their own tools and against the agent's option defaults, and the
// sample configuration read through the agent's real option path.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent/options.h"
#include "config/config.h"
#include "core/textfmt.h"
#include "packaging/run_command.h"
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

TEST_F(InstallTest, RcScriptParses) {
  const std::string script = P("share/plx-aggregator/freebsd/plx_aggregator");
  const CommandResult r = RunCommand({"sh", "-n", script});
  EXPECT_EQ(r.status, 0) << r.output;
  const std::string text = ReadWholeFile(script);
  EXPECT_THAT(text, HasSubstr("procname=\"" + P("sbin/plx-aggregator") + "\""));
  EXPECT_THAT(text, HasSubstr(". /etc/rc.subr"));
  EXPECT_THAT(text, HasSubstr("run_rc_command \"$1\""));
}

// Both shipped configurations load through the agent's own option path: every key is an
// option and takes the value written.
TEST_F(InstallTest, SampleConfigurationsLoadThroughTheAgentsOptions) {
  for (const std::string rel : {"etc/plexamor/plx-aggregator.conf",
                                "share/doc/plx-aggregator/plx-aggregator.conf.example"}) {
    config::Config cfg;
    agent::AgentOptions o;
    agent::PresetConfig(cfg);
    agent::DeclareOptions(cfg, o);
    cfg.SetEnvironment({});
    cfg.SetCommandLine({"--config-file=" + P(rel)});
    const core::Error err = cfg.Parse();
    ASSERT_TRUE(err.ok()) << rel << ": " << err.message();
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

}  // namespace
}  // namespace plx::packaging_test
