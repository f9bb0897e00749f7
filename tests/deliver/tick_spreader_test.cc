#include "deliver/tick_spreader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/ts.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"

namespace plx::deliver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// A warning line that ends with `text`.
::testing::Matcher<const std::string&> WarnLine(const std::string& text) {
  return ::testing::AllOf(HasSubstr("[WARN] "), ::testing::EndsWith("] " + text));
}

constexpr uint32_t kT0 = 1700000017;  // 17 s into a minute

std::chrono::system_clock::time_point At(uint32_t sec) {
  // Ticks arrive a little after the whole second they stand for.
  return std::chrono::system_clock::time_point(std::chrono::seconds(sec)) + 300ms;
}

// The spreader on its own thread, fed one tick at a time through a hand-over queue.
class Spreader {
 public:
  explicit Spreader(uint64_t hostId, size_t sendTickCapacity = 1)
      : sendTick(sendTickCapacity), clock_(At(kT0)) {
    task_ = std::thread([this, hostId] { SendRandomTicks(hostId, 60, ticks_, sendTick, clock_); });
  }
  ~Spreader() { Stop(); }

  // Delivers the tick of second `sec` with the clock at that time, and returns once the
  // spreader has handled it: a tick from 1970 lies before any minute the spreader waits
  // for, so it is ignored, and its hand-over shows that the previous tick is done.
  void Tick(uint32_t sec) {
    clock_.Set(At(sec));
    ASSERT_TRUE(ticks_.Send(At(sec)));
    ASSERT_TRUE(ticks_.Send(At(1)));
  }
  // The second passed on, if any, since the last call.
  std::optional<uint32_t> Passed() {
    core::Ts t;
    if (sendTick.TryRecv(t) != core::ChanStatus::kOk) return std::nullopt;
    return t.sec;
  }
  void Stop() {
    if (!task_.joinable()) return;
    ticks_.Close();
    task_.join();
  }

  SendTickChan sendTick;

 private:
  ticker::TickChan ticks_{0};
  test_support::ManualClock clock_;
  std::thread task_;
};

// Every second passed on over `minutes` minutes of one-second ticks from kT0.
std::vector<uint32_t> PassedOver(uint64_t hostId, int minutes) {
  Spreader s(hostId);
  std::vector<uint32_t> passed;
  for (uint32_t sec = kT0; sec < kT0 + 60 * minutes; sec++) {
    s.Tick(sec);
    if (auto p = s.Passed()) passed.push_back(*p);
  }
  return passed;
}

// The per-host second of the minute starting at `minute`.
uint32_t SecondFor(uint32_t minute, uint64_t hostId) {
  return core::Ts(minute).RandomlyWithin(60, {static_cast<uint32_t>(hostId)}).sec;
}

class TickSpreaderTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(TickSpreaderTest, FirstTickAtOnceThenOnePerMinuteAtTheHostsSecond) {
  const uint64_t host = GetParam();
  const int minutes = 8;
  const std::vector<uint32_t> passed = PassedOver(host, minutes);

  ASSERT_FALSE(passed.empty());
  EXPECT_EQ(passed[0], kT0);
  std::vector<uint32_t> want{kT0};
  const uint32_t firstMinute = core::Ts(kT0).Ceil(60).sec;
  const uint32_t end = kT0 + 60 * minutes;
  for (uint32_t m = firstMinute; m < end; m += 60) {
    // A whole-minute second would be passed on twice (at it and the second after); the
    // hosts here avoid it so the count per minute is exact.
    ASSERT_NE(SecondFor(m, host), m) << "host " << host << " has offset 0 at " << m;
    if (SecondFor(m, host) < end) want.push_back(SecondFor(m, host));
  }
  EXPECT_EQ(passed, want);
}

INSTANTIATE_TEST_SUITE_P(Hosts, TickSpreaderTest,
                         ::testing::Values(uint64_t{42}, uint64_t{44},
                                           uint64_t{0x9e3779b97f4a7c15}));

TEST(TickSpreaderSeedTest, SecondsDependOnTheLowHalfOfTheHostIdOnly) {
  const std::vector<uint32_t> low = PassedOver(42, 6);
  EXPECT_EQ(PassedOver(0x700000000000002aULL, 6), low);  // same low 32 bits
  EXPECT_NE(PassedOver(43, 6), low);
  // The second moves from minute to minute.
  std::map<uint32_t, int> offsets;
  for (size_t i = 1; i < low.size(); i++) offsets[low[i] % 60]++;
  EXPECT_GT(offsets.size(), 1u);
}

TEST(TickSpreaderDropTest, FullQueueDropsTheTickWithAWarning) {
  test_support::LogCapture log;
  Spreader s(42);
  ASSERT_EQ(s.sendTick.TrySend(core::Ts(5)), core::ChanStatus::kOk);  // its one place taken
  s.Tick(kT0);
  EXPECT_EQ(s.Passed(), 5u);  // the old value stays; the new tick was dropped
  EXPECT_THAT(log.Lines("Dropped tick"),
              ElementsAre(WarnLine("Dropped tick at " + std::to_string(kT0))));
  // A dropped tick still moves the spreader on to the next minute's second.
  for (uint32_t sec = kT0 + 1; sec < SecondFor(core::Ts(kT0).Ceil(60).sec, 42); sec++) {
    s.Tick(sec);
    EXPECT_EQ(s.Passed(), std::nullopt) << sec;
  }
}

TEST(TickSpreaderStopTest, ReturnsWhenTicksCloseAndLeavesSendTickOpen) {
  Spreader s(42);
  s.Tick(kT0);
  s.Stop();
  EXPECT_FALSE(s.sendTick.Closed());
  EXPECT_EQ(s.Passed(), kT0);
}

TEST(TickSpreaderStopTest, ZeroPeriodIsAProgrammingError) {
  ticker::TickChan ticks(0);
  SendTickChan sendTick(1);
  test_support::ManualClock clock;
  EXPECT_THROW(SendRandomTicks(42, 0, ticks, sendTick, clock), core::ProgrammingError);
}

}  // namespace
}  // namespace plx::deliver
