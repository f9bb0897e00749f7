// The Debian package built from the release tree: its control data and contents, what its
// removal scripts keep, and an upgrade from one version to the next that keeps the state
// and every count sent across the swap. Packages are unpacked into temporary roots; the
// machine's own system is never touched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/agent_fixture.h"
#include "e2e/decode.h"
#include "packaging/run_command.h"

namespace plx::packaging_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

constexpr char kOldVersion[] = "1.0.0~pkgtest1";
constexpr char kNewVersion[] = "1.0.0~pkgtest2";

// The package of the release tree under `version`, built once per program run (ctest runs
// each test as its own program, so a test builds only what it uses).
struct Deb {
  std::string path;
  std::string error;
};

std::string& DebDir() {
  static std::string dir = MakeTempDir("plx-deb");
  return dir;
}

const Deb& BuiltDeb(const std::string& version) {
  static std::map<std::string, Deb> built;
  auto [it, fresh] = built.try_emplace(version);
  if (!fresh) return it->second;
  Deb& d = it->second;
  const std::string out = DebDir() + "/" + version;
  const CommandResult r = RunCommand({"cpack", "-G", "DEB", "--config",
                                      std::string(PLX_BUILD_DIR) + "/CPackConfig.cmake", "-B", out,
                                      "-D", "CPACK_PACKAGE_VERSION=" + version});
  if (r.status != 0) {
    d.error = "cpack " + version + ": " + r.output;
    return d;
  }
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().extension() == ".deb") d.path = e.path().string();
  if (d.path.empty()) d.error = "cpack " + version + " wrote no package: " + r.output;
  return d;
}

class DebEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    if (!DebDir().empty()) fs::remove_all(DebDir(), ec);
  }
};
const auto* const kDebEnvironment = ::testing::AddGlobalTestEnvironment(new DebEnvironment);

class DebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
    ASSERT_EQ(BuiltDeb(kOldVersion).error, "");
    deb_ = BuiltDeb(kOldVersion).path;
    dir_ = MakeTempDir("plx-debtest");
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  std::string deb_;
  std::string dir_;
};

TEST_F(DebTest, ControlDataAndContents) {
  const std::string& deb = deb_;
  auto field = [&](const std::string& name) {
    std::string v = RunCommand({"dpkg-deb", "-f", deb, name}).output;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  EXPECT_EQ(field("Package"), "plx-aggregator");
  EXPECT_EQ(field("Version"), kOldVersion);
  EXPECT_THAT(field("Depends"), HasSubstr("adduser"));
  const CommandResult info = RunCommand({"dpkg-deb", "-I", deb});
  ASSERT_EQ(info.status, 0) << info.output;
  for (const char* member : {"conffiles", "postinst", "prerm", "postrm", "md5sums"})
    EXPECT_THAT(info.output, HasSubstr(std::string(" ") + member + " ")) << member;

  const CommandResult list = RunCommand({"dpkg-deb", "-c", deb});
  ASSERT_EQ(list.status, 0) << list.output;
  for (const char* path :
       {"-rwxr-xr-x root/root", "./usr/sbin/plx-aggregator",
        "./usr/lib/systemd/system/plx-aggregator.service", "./usr/share/man/man8/plx-aggregator.8",
        "./usr/share/doc/plx-aggregator/copyright",
        "./usr/share/plx-aggregator/freebsd/plx_aggregator", "./etc/default/plx-aggregator"})
    EXPECT_THAT(list.output, HasSubstr(path));
  EXPECT_THAT(list.output, HasSubstr("-rw-r----- root/root"));
  EXPECT_THAT(list.output, HasSubstr("./etc/plexamor/plx-aggregator.conf"));
  EXPECT_THAT(list.output, ::testing::Not(HasSubstr("/usr/local")));

  // The maintainer scripts parse, and the configuration files are conffiles.
  const std::string control = dir_ + "/control";
  ASSERT_EQ(RunCommand({"dpkg-deb", "-e", deb, control}).status, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const CommandResult r = RunCommand({"sh", "-n", control + "/" + script});
    EXPECT_EQ(r.status, 0) << script << ": " << r.output;
  }
  EXPECT_EQ(ReadWholeFile(control + "/conffiles"),
            "/etc/plexamor/plx-aggregator.conf\n/etc/default/plx-aggregator\n");
  // The unit in the package starts the packaged program.
  const std::string root = dir_ + "/root";
  ASSERT_EQ(RunCommand({"dpkg-deb", "-x", deb, root}).status, 0);
  const std::string unit = ReadWholeFile(root + "/usr/lib/systemd/system/plx-aggregator.service");
  EXPECT_THAT(unit, HasSubstr("\nExecStart=/usr/sbin/plx-aggregator\n"));
  EXPECT_THAT(unit, HasSubstr("\nEnvironmentFile=-/etc/default/plx-aggregator\n"));
}

// Removing the package keeps the state file and the log; purging deletes the agent's own
// files and nobody else's. The service helpers are stand-ins that record their calls.
TEST_F(DebTest, RemoveKeepsStateAndPurgeDeletesOnlyTheAgentsFiles) {
  const std::string control = dir_ + "/control";
  ASSERT_EQ(RunCommand({"dpkg-deb", "-e", deb_, control}).status, 0);
  const std::string root = dir_ + "/root";
  const std::string bin = dir_ + "/bin";
  const std::string calls = dir_ + "/calls";
  fs::create_directories(bin);
  for (const char* helper : {"deb-systemd-helper", "deb-systemd-invoke", "systemctl"}) {
    const std::string path = bin + "/" + helper;
    std::ofstream(path) << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" << calls << "'\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  const std::string state = root + "/var/lib/plexamor/aggregator.dat";
  const std::string log = root + "/var/log/plexamor/plx-aggregator.log";
  const std::string otherAgent = root + "/var/lib/plexamor/another-agent.dat";
  fs::create_directories(root + "/var/lib/plexamor");
  fs::create_directories(root + "/var/log/plexamor");
  for (const std::string& f : {state, log, log + ".20261215.1200", otherAgent})
    std::ofstream(f) << "x";

  auto postrm = [&](const std::string& action) {
    return RunCommand({"env", "DPKG_ROOT=" + root, "PATH=" + bin + ":/usr/bin:/bin", "sh",
                       control + "/postrm", action});
  };
  CommandResult r = postrm("remove");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::exists(state)) << "remove deleted the state file";
  EXPECT_TRUE(fs::exists(log));
  EXPECT_THAT(ReadWholeFile(calls), HasSubstr("deb-systemd-helper mask plx-aggregator.service"));

  r = postrm("purge");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(log + ".20261215.1200"));
  EXPECT_TRUE(fs::exists(otherAgent)) << "purge deleted another agent's file";
  EXPECT_FALSE(fs::exists(root + "/var/log/plexamor")) << "an emptied folder stays";
  EXPECT_THAT(ReadWholeFile(calls), HasSubstr("deb-systemd-helper purge plx-aggregator.service"));
  // Working on another root, nothing asks this machine's systemd for anything.
  EXPECT_THAT(ReadWholeFile(calls), ::testing::Not(HasSubstr("systemctl")));
}

constexpr char kCounter[] = "upgrade.count";

class UpgradeTest : public e2e::AgentE2eTest {
 protected:
  // Sends the counter (3 per datagram) about every 100 ms for `span`; returns the sum.
  double SendCounterFor(milliseconds span) {
    double sent = 0;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      SendText({std::string(kCounter) + " 1 c", std::string(kCounter) + " 2 c"});
      if (HasFatalFailure()) return sent;
      sent += 3;
      std::this_thread::sleep_for(milliseconds(100));  // pacing only
    }
    return sent;
  }
  e2e::AgentSettings Packaged(const std::string& root) {
    e2e::AgentSettings s;
    s.binary = root + "/usr/sbin/plx-aggregator";
    s.scale = 1;  // the packaged program runs on the real clock
    s.wallStart = core::Ts::FromTime(std::chrono::system_clock::now());
    return s;
  }
};

// Version 1 runs from its unpacked package, takes counts and is stopped as the unit stops
// it; version 2 is unpacked over it and started on the same state: the state file is read
// and the counts of both runs arrive in full. Runs on the real clock: two to three minutes.
TEST_F(UpgradeTest, StateAndCountsSurviveAnUpgrade) {
  if (!HaveProgram("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
  const Deb& oldDeb = BuiltDeb(kOldVersion);
  const Deb& newDeb = BuiltDeb(kNewVersion);
  ASSERT_EQ(oldDeb.error + newDeb.error, "");
  const std::string root = (dir_ / "root").string();
  ASSERT_EQ(RunCommand({"dpkg-deb", "-x", oldDeb.path, root}).status, 0);
  ASSERT_NO_FATAL_FAILURE(StartApi());

  e2e::AgentProcess* v1 = StartAgent(Packaged(root));
  ASSERT_NE(v1, nullptr);
  // An agent being upgraded has been running: counts go in until its first snapshot has
  // flushed a minute, and a little after it, so the stop catches an unfinished minute.
  const auto firstFlushCeiling = std::chrono::steady_clock::now() + seconds(90);
  double sent = 0;
  while (v1->Output().find("flushing observations at timestamp") == std::string::npos &&
         std::chrono::steady_clock::now() < firstFlushCeiling) {
    sent += SendCounterFor(milliseconds(500));
    ASSERT_FALSE(HasFatalFailure());
  }
  ASSERT_THAT(v1->Output(), HasSubstr("flushing observations at timestamp"));
  sent += SendCounterFor(milliseconds(3000));
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(StopAgent(*v1), 0);
  ASSERT_TRUE(fs::exists(statePath_)) << "no state file after SIGTERM";
  EXPECT_THAT(v1->Output(), HasSubstr("accumulate: saved state"));

  // The upgrade: the new version's files over the old ones, as dpkg unpacks them.
  const CommandResult unpack = RunCommand({"dpkg-deb", "-x", newDeb.path, root});
  ASSERT_EQ(unpack.status, 0) << unpack.output;
  EXPECT_EQ(RunCommand({"dpkg-deb", "-f", newDeb.path, "Version"}).output,
            std::string(kNewVersion) + "\n");

  e2e::AgentProcess* v2 = StartAgent(Packaged(root));
  ASSERT_NE(v2, nullptr);
  sent += SendCounterFor(milliseconds(3000));
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_THAT(v2->Output(), HasSubstr("loaded state"));

  // Every minute touched finishes, is snapshotted after the back-off and is sent.
  const bool all = e2e::WaitUntil(
      [&] { return e2e::SumOf(Delivered(), e2e::kHostId, kCounter) >= sent; }, seconds(150));
  const payload::Payload got = Delivered();
  EXPECT_TRUE(all) << "delivered " << e2e::SumOf(got, e2e::kHostId, kCounter) << " of " << sent;
  EXPECT_EQ(e2e::SumOf(got, e2e::kHostId, kCounter), sent);
  EXPECT_EQ(e2e::MinuteShapeFault(got), "");
  EXPECT_EQ(StopAgent(*v2), 0);
}

}  // namespace
}  // namespace plx::packaging_test
