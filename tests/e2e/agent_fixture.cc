#include "e2e/agent_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ingest/bin_proto.h"
#include "ingest/udp_server.h"
#include "support/loopback_port.h"
#include "support/read_file.h"

namespace plx::e2e {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Ceilings: generous, for a loaded two-core machine running sanitizer builds.
constexpr seconds kStartCeiling(30);
// Bounds the orderly stop; an agent that takes longer stays in agents_ and is killed by TearDown.
constexpr seconds kStopCeiling(20);

// Whether some socket is bound to 127.0.0.1:port over UDP, as the kernel lists them
// (binding it ourselves to find out could take it from the agent).
bool UdpPortBound(int port) {
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X ", port);
  std::ifstream in("/proc/net/udp");
  std::string line;
  while (std::getline(in, line))
    if (line.find(want) != std::string::npos) return true;
  return false;
}

// Walks back over one newline more than `lines`, because the first one found is normally the one
// that ends the text. For "a\nb\nc\n" and 2 it stops at the newline after "a" and returns
// "b\nc\n". Text with fewer lines comes back whole.
std::string Tail(const std::string& text, size_t lines) {
  size_t pos = text.size();
  for (size_t n = 0; n <= lines && pos > 0; ++n) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) return text;
  }
  return text.substr(pos + 1);
}

// Whether process `pid` has a handler installed for `sig` (the caught-signals mask of its
// /proc status).
bool CatchesSignal(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // A match at position 0 only, so this is a prefix test.
    if (line.rfind("SigCgt:", 0) != 0) continue;
    // stoull skips the tab after the label and reads the mask as hexadecimal.
    const uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    // Signal n is bit n - 1: SIGTERM, 15, is bit 14, or 0x4000.
    return (mask >> (sig - 1)) & 1;
  }
  // Also reached when the process is gone and its status file cannot be opened.
  return false;
}

}  // namespace

// The condition is tested before the deadline, so it runs at least once even with a zero ceiling,
// and once more after the last sleep. The steady clock keeps changes of the system time out of the
// wait.
bool WaitUntil(const std::function<bool()>& done, milliseconds ceiling) {
  const auto deadline = std::chrono::steady_clock::now() + ceiling;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

metric::Observation Obs(uint64_t host, std::string name, double value, char type, uint32_t ts) {
  metric::Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = static_cast<uint8_t>(type);
  o.Timestamp = core::Ts(ts);
  return o;
}

void AgentE2eTest::SetUp() {
  // Short, because the Unix socket's path must fit in a socket address.
  std::string templ = (fs::temp_directory_path() / "plx-e2e-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, hence the writable string.
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  dir_ = templ;
  fs::create_directories(dir_ / "lock");
  fs::create_directories(dir_ / "run" / "plx-aggregator");
  // An empty configuration file keeps the host's own configuration out of the test.
  std::ofstream(dir_ / "agent.conf") << "{}";
  statePath_ = dir_ / "aggregator.dat";
  // Must name the same file as the --aggr-unix-bin-uri option in StartAgent, which gives it
  // relative to the run folder.
  unixSocketPath_ = (dir_ / "run" / "plx-aggregator" / "ipc.gob").string();
  // For example, at 1700000017 the minute starts at 1699999980, and m0_ becomes 1699999680.
  m0_ = core::Ts::FromTime(std::chrono::system_clock::now()).Floor(60).sec - 300;
  textPort_ = test_support::FreeUdpPort();
  // The two listeners need separate ports, so the second is drawn again until it differs.
  binPort_ = test_support::FreeUdpPort();
  while (binPort_ == textPort_) binPort_ = test_support::FreeUdpPort();
}

void AgentE2eTest::TearDown() {
  unixSender_.reset();
  const bool failed = HasFailure();
  for (size_t i = 0; i < agents_.size(); ++i) {
    if (failed) {
      std::printf("---- agent run %zu (last lines of its output) ----\n%s\n", i + 1,
                  Tail(agents_[i]->Output(), 80).c_str());
    }
  }
  // Comes after the printing, which reads each output through its AgentProcess, and before the
  // peers stop, so that no agent outlives the servers it talks to.
  agents_.clear();  // kills what still runs
  if (failed) {
    core::MutexLock lk(linesMu_);
    std::printf("---- API stand-in: %zu requests, the last ones ----\n", lines_.size());
    // With 55 lines this starts at index 15; the size test keeps the unsigned subtraction from
    // wrapping when there are fewer than 40.
    for (size_t i = lines_.size() > 40 ? lines_.size() - 40 : 0; i < lines_.size(); ++i)
      std::printf("%s\n", lines_[i].c_str());
  }
  if (api_) api_->Stop();
  // Its callback uses linesMu_ and lines_, which are declared after api_ and so would be destroyed
  // before it if this were left to the fixture's destructor.
  api_.reset();
  store_.reset();
  // PLX_E2E_KEEP=1 keeps the folder (the agent's output, the stored series) to look at.
  if (const char* keep = std::getenv("PLX_E2E_KEEP"); keep != nullptr && *keep != '\0') {
    std::printf("kept %s\n", dir_.c_str());
    return;
  }
  std::error_code ec;
  // With an error code, a failed removal does not throw out of TearDown.
  fs::remove_all(dir_, ec);
}

void AgentE2eTest::StartApi(standin::Options options) {
  // Replaces whatever folder the caller set, because Delivered() reads from this one.
  options.store_dir = (dir_ / "api").string();
  options.quiet = false;
  api_ = std::make_unique<standin::StandIn>(std::move(options), [this](const std::string& line) {
    core::MutexLock lk(linesMu_);
    lines_.push_back(line);
  });
  auto port = api_->Start();
  ASSERT_TRUE(port.ok()) << port.error().message();
}

// The skip and the assertion return from this function only; a test that must not go on has to
// check IsSkipped() or HasFatalFailure() after the call.
void AgentE2eTest::StartStore() {
  store_ = std::make_unique<test_support::S3rverPeer>(dir_ / "store");
  if (!store_->Installed()) GTEST_SKIP() << "test peers missing: run scripts/install-deps.sh";
  ASSERT_TRUE(store_->WaitReady()) << "the object store did not start";
}

// Every run in a test uses the same ports and socket path, and the port check cannot tell whose
// socket it sees. Stop an earlier agent before starting the next, or its listeners would count as
// those of the new one.
AgentProcess* AgentE2eTest::StartAgent(const AgentSettings& settings) {
  if (!api_) {
    ADD_FAILURE() << "start the API stand-in first";
    return nullptr;
  }
  AgentLaunch launch;
  launch.binary = settings.binary.empty() ? PLX_E2E_AGENT_BINARY : settings.binary;
  launch.args = {"--api-token=" + std::string(kToken),
                 "--host-id=" + std::to_string(kHostId),
                 "--api-uri=" + api_->BaseUrl(),
                 "--log-type=stderr",
                 "--lock-dir=" + (dir_ / "lock").string(),
                 "--run-dir=" + (dir_ / "run").string(),
                 "--save-file=" + statePath_.string(),
                 "--aggr-uri=127.0.0.1:" + std::to_string(textPort_),
                 "--aggr-bin-uri=127.0.0.1:" + std::to_string(binPort_),
                 "--aggr-unix-bin-uri={RUNDIR}/plx-aggregator/ipc.gob"};
  if (settings.archive) {
    if (!store_) {
      ADD_FAILURE() << "start the object store first";
      return nullptr;
    }
    for (std::string a : {"--dump-bucket=" + std::string(test_support::S3rverPeer::kBucket),
                          "--dump-key=" + std::string(test_support::S3rverPeer::kAccessKey),
                          "--dump-secret=" + std::string(test_support::S3rverPeer::kSecretKey),
                          "--dump-endpoint=" + store_->Endpoint()})
      launch.args.push_back(std::move(a));
  }
  launch.args.insert(launch.args.end(), settings.args.begin(), settings.args.end());
  // This is not added to the test's own environment: beyond these variables the agent sees only
  // its clock settings.
  launch.env = SanitizerEnvironment();
  launch.env.push_back("PLX_CONFIG_FILE=" + (dir_ / "agent.conf").string());
  // Matches the run number TearDown prints; a launch that fails is not stored, so its number is
  // used again.
  launch.outputPath = (dir_ / ("agent-" + std::to_string(agents_.size() + 1) + ".out")).string();
  launch.scale = settings.scale;
  // By default the agent's first minute boundary is 55 of its seconds away, 2.75 real seconds at
  // scale 20.
  launch.wallStart = settings.wallStart.value_or(core::Ts(m0_ + 5));

  auto started = AgentProcess::Start(launch);
  if (!started.ok()) {
    ADD_FAILURE() << started.error().message();
    return nullptr;
  }
  // Points at the heap object, so it stays valid when the owner moves into agents_ and when that
  // vector grows.
  AgentProcess* agent = started.value().get();
  agents_.push_back(std::move(started).value());
  // A sender left from an earlier run would satisfy the check below without a connection to this
  // agent.
  unixSender_.reset();
  const bool ready = WaitUntil(
      [&] {
        // An agent that dies ends the wait at once instead of using up the ceiling; the test after
        // the wait tells the two outcomes apart.
        if (!agent->Running()) return true;
        if (!UdpPortBound(textPort_) || !UdpPortBound(binPort_)) return false;
        // The signal handler is the last step of start-up; a SIGTERM before it would end
        // the agent by the default action instead of the orderly stop the tests check.
        if (!CatchesSignal(agent->pid(), SIGTERM)) return false;
        if (!unixSender_) {
          // Fails until the agent listens, and is tried again at each poll. The sender that
          // succeeds is kept for SendBinaryUnix().
          auto s = ingest::Sender::Dial(std::string(ingest::kUnixTargetPrefix) + unixSocketPath_);
          if (s.ok()) unixSender_ = std::move(s).value();
        }
        return unixSender_ != nullptr;
      },
      kStartCeiling);
  if (!agent->Running()) {
    // value() holds here, since Running() is false only once a status is stored.
    ADD_FAILURE() << "the agent ended at start with status " << agent->WaitExit(seconds(0)).value();
    return nullptr;
  }
  if (!ready) {
    ADD_FAILURE() << "the agent's listeners did not open within " << kStartCeiling.count() << " s";
    return nullptr;
  }
  return agent;
}

// Also gives -1 for an agent whose end was already noticed, because Signal() then refuses.
int AgentE2eTest::StopAgent(AgentProcess& agent) {
  if (agent.Signal(SIGTERM)) return -1;
  return agent.WaitExit(kStopCeiling).value_or(-1);
}

void AgentE2eTest::Send(std::string_view target,
                        const std::vector<std::vector<uint8_t>>& messages) {
  auto sender = ingest::Sender::Dial(target);
  ASSERT_TRUE(sender.ok()) << sender.error().message();
  for (const auto& m : messages) {
    const core::Error err = sender.value()->Send(m);
    ASSERT_TRUE(err.ok()) << err.message();
  }
}

void AgentE2eTest::SendText(const std::vector<std::string>& lines) {
  auto packed = ingest::PackTextLines(lines, ingest::kTextDatagramBuffer);
  ASSERT_TRUE(packed.ok()) << packed.error().message();
  std::vector<std::vector<uint8_t>> messages;
  for (const std::string& d : packed.value()) messages.emplace_back(d.begin(), d.end());
  Send("127.0.0.1:" + std::to_string(textPort_), messages);
}

void AgentE2eTest::SendBinaryUdp(const std::vector<metric::Observation>& observations) {
  auto encoded = ingest::EncodeBinaryMessages(observations);
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();
  Send("127.0.0.1:" + std::to_string(binPort_), encoded.value());
}

void AgentE2eTest::SendBinaryUnix(const std::vector<metric::Observation>& observations) {
  ASSERT_NE(unixSender_, nullptr) << "no agent listens on the Unix socket";
  auto encoded = ingest::EncodeBinaryMessages(observations);
  ASSERT_TRUE(encoded.ok()) << encoded.error().message();
  for (const auto& m : encoded.value()) {
    const core::Error err = unixSender_->Send(m);
    ASSERT_TRUE(err.ok()) << err.message();
  }
}

payload::Payload AgentE2eTest::Delivered() {
  auto parsed = ParseStoredSeries(test_support::ReadWholeFile(dir_ / "api" / standin::kSeriesFile));
  // Not an ASSERT, which needs a function returning void; after a failure the caller gets an empty
  // payload.
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  return parsed.ok() ? std::move(parsed).value() : payload::Payload{};
}

// `minute` is the start of a minute on the agent's clock, such as m0_ + 60. Each call reads and
// parses the whole store again, so it can be polled with WaitUntil().
bool AgentE2eTest::DeliveredMinute(uint32_t minute) {
  for (const payload::HostMetrics& hm : Delivered()) {
    // Beacons reported for other hosts must not count as the agent's own.
    if (hm.Host != kHostId) continue;
    for (const payload::MetricSeries& s : hm.Metrics)
      if (s.Name == kBeacon && s.StartTs == minute) return true;
  }
  return false;
}

std::map<std::string, ArchiveObject> AgentE2eTest::Archived() {
  std::map<std::string, ArchiveObject> out;
  if (!store_) return out;
  auto keys = store_->Keys();
  EXPECT_TRUE(keys.has_value()) << "cannot list the archive bucket";
  if (!keys) return out;
  for (const std::string& key : *keys) {
    auto bytes = store_->Get(key);
    EXPECT_TRUE(bytes.has_value()) << "cannot read " << key;
    // Goes on with the next key, so one run reports every bad object.
    if (!bytes) continue;
    auto object = DecodeArchiveObject(*bytes);
    EXPECT_TRUE(object.ok()) << key << ": " << object.error().message();
    if (object.ok()) out.emplace(key, std::move(object).value());
  }
  return out;
}

// Counts lines, not occurrences, over the whole test and across agent runs.
int AgentE2eTest::ApiLines(std::string_view text) {
  core::MutexLock lk(linesMu_);
  int n = 0;
  for (const std::string& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace plx::e2e
