// AgentE2eTest: the fixture of the end-to-end tests. It runs the built agent (its test
// build, whose clock can run faster) as a real process against real peers on loopback:
// the API stand-in, which stores the series it receives, and, when a test archives, the
// S3-compatible store of the test peers. Each test gets a temporary folder for the
// agent's lock, run, state and output files, free loopback ports for the two UDP
// listeners and a Unix socket under its run folder; it sends observations with the
// ingest client library and reads back what was delivered or archived.
//
// Waiting is always on a condition with a generous ceiling (WaitUntil), never a fixed
// sleep taken as the check. On a failure the agent's output is printed.
// Threads: the test's own thread; the stand-in serves on threads of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "core/ts.h"
#include "e2e/agent_process.h"
#include "e2e/decode.h"
#include "ingest/client.h"
#include "metric/observation.h"
#include "payload/records.h"
#include "standin.h"
#include "support/s3rver_peer.h"

namespace plx::e2e {

inline constexpr uint64_t kHostId = 42;
inline constexpr char kToken[] = "e2e-token";
// The beacon the agent reports for itself, and for every other host it hears from, each
// second.
inline constexpr char kBeacon[] = "agents.plx_aggregator.beacon";

// Polls `done` every 20 ms until it holds or `ceiling` (real time) has passed; returns
// whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds ceiling);

struct AgentSettings {
  double scale = 20;                  // agent seconds per real second
  std::optional<core::Ts> wallStart;  // the agent's wall time at start; m0_ + 5 s if unset
  std::vector<std::string> args;      // further options
  bool archive = false;               // archive to the object store (StartStore first)
  // Another build of the agent (a packaged one, whose clock runs at real time: scale 1);
  // empty: the test build.
  std::string binary;
};

class AgentE2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the API stand-in; the series it receives are stored.
  void StartApi(standin::Options options = {});
  // Starts the object store (skips the test when the test peers are not installed).
  void StartStore();
  // Starts the agent and waits until all three listeners take observations; null (with
  // the test failed) when it does not start.
  AgentProcess* StartAgent(const AgentSettings& settings);
  // Sends SIGTERM and waits for the end; the exit status, or -1 when it did not end.
  int StopAgent(AgentProcess& agent);

  // Text lines to the text listener, packed into datagrams.
  void SendText(const std::vector<std::string>& lines);
  // Binary messages to the binary UDP listener or over the Unix socket.
  void SendBinaryUdp(const std::vector<metric::Observation>& observations);
  void SendBinaryUnix(const std::vector<metric::Observation>& observations);

  // What the stand-in has stored so far (the test fails on a damaged store).
  payload::Payload Delivered();
  // Whether the agent's own beacon for `minute` has been delivered: every series of a
  // minute is cut from one snapshot and travels in the same unit as that beacon.
  bool DeliveredMinute(uint32_t minute);
  // Every object in the archive bucket, keyed by object key (the test fails on one that
  // does not decode).
  std::map<std::string, ArchiveObject> Archived();
  // The stand-in's request lines that contain `text`.
  int ApiLines(std::string_view text);

  // The whole minute in which the agent's clock starts: five minutes behind the real time,
  // so that the requests it signs for the object store, which checks their time against
  // its own clock within 15 minutes, stay in that window while minutes pass in seconds.
  uint32_t m0_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path statePath_;
  std::string unixSocketPath_;
  int textPort_ = 0;
  int binPort_ = 0;
  std::unique_ptr<standin::StandIn> api_;
  std::unique_ptr<test_support::S3rverPeer> store_;
  std::vector<std::unique_ptr<AgentProcess>> agents_;

 private:
  void Send(std::string_view target, const std::vector<std::vector<uint8_t>>& messages);

  core::Mutex linesMu_;
  std::vector<std::string> lines_ PLX_GUARDED_BY(linesMu_);
  std::unique_ptr<ingest::Sender> unixSender_;
};

// An observation for the binary protocol.
metric::Observation Obs(uint64_t host, std::string name, double value, char type, uint32_t ts);

}  // namespace plx::e2e
