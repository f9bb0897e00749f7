// Binary messages carry their sender's time stamp, taken from the host's clock. While the
// agent's clock runs ahead of the host's (catching up after the host's clock was set back),
// the listeners move those stamps by the lead, so that they land in the agent's open minute
// rather than in minutes already cut. This program runs on a process clock of its own
// (the weak hook below), whose wall time the tests set back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "ingest/bin_proto.h"
#include "ingest/client.h"
#include "ingest/server.h"
#include "ingest/udp_server.h"
#include "ingest/unix_server.h"
#include "support/manual_clock.h"

namespace {

using Wall = std::chrono::system_clock;
constexpr Wall::time_point kStart{std::chrono::seconds(1700000000)};

plx::test_support::ManualClock& HostClock() {
  static auto* clock = new plx::test_support::ManualClock(kStart);
  return *clock;
}

}  // namespace

extern "C" plx::core::Clock* PlxProcessClockOverride() {
  return &HostClock();
}

namespace plx::ingest {
namespace {

using namespace std::chrono_literals;

metric::Observation Obs(std::string name, double value, uint32_t ts) {
  metric::Observation o;
  o.Host = 7;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = 'c';
  o.Timestamp = core::Ts(ts);
  return o;
}

// Receives one batch from `server` after `send` ran.
metric::ObservationBatch ReceiveOne(Server& server, const std::function<void()>& send) {
  Incoming incoming(16);
  std::thread loop([&] { server.ReceiveGobMessages(incoming, nullptr); });
  send();
  metric::ObservationBatch batch;
  EXPECT_EQ(incoming.RecvFor(batch, 5s), core::ChanStatus::kOk) << "no batch arrived";
  server.Close();
  loop.join();
  return batch;
}

TEST(SenderStamps, AreMovedByTheLeadOfTheAgentsClockOnEveryBinaryListener) {
  const uint32_t hostSecond = 1700000000 - 100;  // what a sender reads after the step back
  const std::vector<metric::Observation> sent = {Obs("a", 1, hostSecond), Obs("b", 2, hostSecond)};
  std::vector<uint8_t> message;
  ASSERT_FALSE(AppendBinaryMessage(7, core::Ts(hostSecond), sent, message));

  struct Case {
    const char* what;
    std::chrono::seconds stepBack;
    uint32_t want;
  } cases[] = {
      {"no lead: stamps as sent", 0s, hostSecond},
      {"the host's clock set back 2 minutes: moved 2 minutes on", 120s, hostSecond + 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core::SystemClock().Now();
    HostClock().StepWall(-c.stepBack);
    ASSERT_EQ(SenderStampShift(), static_cast<uint32_t>(c.stepBack.count()));

    auto udp = UDPServer("udp", "127.0.0.1:0");
    ASSERT_TRUE(udp.ok()) << udp.error().message();
    const std::string addr = udp.value()->LocalAddr();
    metric::ObservationBatch got = ReceiveOne(*udp.value(), [&] {
      auto client = Sender::Dial(addr);
      ASSERT_TRUE(client.ok());
      EXPECT_FALSE(client.value()->Send(message));
    });
    ASSERT_EQ(got.size(), 2u);
    for (const metric::Observation& o : got) EXPECT_EQ(o.Timestamp.sec, c.want) << "udp " << o.Name;

    const std::string dir = std::filesystem::temp_directory_path() / "plx-stamp-XXXXXX";
    std::vector<char> tmpl(dir.begin(), dir.end());
    tmpl.push_back('\0');
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string path = std::string(tmpl.data()) + "/ipc.gob";
    auto unix = UnixListen(path, {});
    ASSERT_TRUE(unix.ok()) << unix.error().message();
    got = ReceiveOne(*unix.value(), [&] {
      auto client = Sender::Dial("unix:" + path);
      ASSERT_TRUE(client.ok());
      EXPECT_FALSE(client.value()->Send(message));
    });
    ASSERT_EQ(got.size(), 2u);
    for (const metric::Observation& o : got)
      EXPECT_EQ(o.Timestamp.sec, c.want) << "unix " << o.Name;
    std::filesystem::remove_all(tmpl.data());
  }
}

TEST(SenderStamps, MoveTimestampsMovesOnlyFromItsIndexAndStopsAtTheLastSecond) {
  metric::ObservationBatch batch = {Obs("kept", 1, 10), Obs("moved", 1, 10),
                                    Obs("top", 1, UINT32_MAX - 5)};
  MoveTimestamps(batch, 1, 60);
  EXPECT_EQ(batch[0].Timestamp.sec, 10u);
  EXPECT_EQ(batch[1].Timestamp.sec, 70u);
  EXPECT_EQ(batch[2].Timestamp.sec, UINT32_MAX);
}

}  // namespace
}  // namespace plx::ingest
