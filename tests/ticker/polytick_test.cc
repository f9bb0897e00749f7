// Real-time tests of the ticker. Tolerances allow for a loaded two-core machine: ticks
// may come late by tens of milliseconds, never early.
#include "ticker/polytick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "core/error.h"

namespace plx::ticker {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr nanoseconds kTol = 60ms;
// Bound for what must happen promptly; only reached when the behaviour is broken.
constexpr nanoseconds kSoon = 5s;
constexpr nanoseconds kNotAligned = -1ns;

// Milliseconds, for readable comparisons.
double Ms(nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

nanoseconds PositionIn(Tick t, nanoseconds period) {
  return duration_cast<nanoseconds>(t.time_since_epoch()) % period;
}

// Distance on the circle of one period between a tick's position and a phase.
nanoseconds PhaseDistance(Tick t, nanoseconds period, nanoseconds phase) {
  const nanoseconds d = ((PositionIn(t, period) - phase % period) % period + period) % period;
  return std::min(d, period - d);
}

void SleepUntilPosition(nanoseconds period, nanoseconds pos) {
  const nanoseconds c = PositionIn(Wall::now(), period);
  std::this_thread::sleep_for(((pos - c) % period + period) % period);
}

// Sleeps until the wall clock stands about half a period away from `phase`, so that an
// aligned schedule and an unaligned one are told apart; returns that instant. The sleep
// may overshoot on a loaded machine: it tries again then.
Tick StartOppositeTo(nanoseconds period, nanoseconds phase) {
  constexpr int kAttempts = 10;
  for (int i = 0; i < kAttempts; ++i) {
    SleepUntilPosition(period, (phase + period / 2) % period);
    const Tick start = Wall::now();
    if (PhaseDistance(start, period, phase) > period / 4) return start;
  }
  ADD_FAILURE() << "could not start away from the phase";
  return Wall::now();
}

struct Got {
  core::ChanStatus st;
  Tick tick;
};

Got RecvTick(TickChan& ch, nanoseconds timeout = kSoon) {
  Tick t{};
  const core::ChanStatus st = ch.RecvFor(t, timeout);
  return {st, t};
}

// Drains the queue and reports whether it is closed within `timeout`.
bool ClosedWithin(TickChan& ch, nanoseconds timeout = kSoon) {
  const auto deadline = Steady::now() + timeout;
  Tick t;
  for (;;) {
    const auto st = ch.RecvFor(t, deadline - Steady::now());
    if (st == core::ChanStatus::kClosed) return true;
    if (st == core::ChanStatus::kWouldBlock) return false;
  }
}

struct AlignCase {
  nanoseconds period;
  nanoseconds offset;
};

void PrintTo(const AlignCase& c, std::ostream* os) {
  *os << "period " << Ms(c.period) << " ms, offset " << Ms(c.offset) << " ms";
}

class Alignment : public testing::TestWithParam<AlignCase> {};

TEST_P(Alignment, FirstTickLandsOnThePhaseAtOnceThenOnePerPeriod) {
  const auto [period, offset] = GetParam();
  const Tick start = StartOppositeTo(period, offset);
  // From the start forward to the phase (about half a period).
  const nanoseconds toPhase =
      ((offset % period - PositionIn(start, period)) % period + period) % period;
  auto ticker = New(period, offset);
  auto sub = ticker->Subscribe("aligned");
  auto ch = sub->C();

  const Got first = RecvTick(*ch);
  ASSERT_EQ(first.st, core::ChanStatus::kOk);
  EXPECT_LT(Ms(PhaseDistance(first.tick, period, offset)), Ms(kTol));
  // The immediate tick after alignment: on the phase, not one period after it.
  EXPECT_GE(Ms(first.tick - start), Ms(toPhase) - 1);
  EXPECT_LT(Ms(first.tick - start), Ms(toPhase + kTol));

  const Got second = RecvTick(*ch);
  ASSERT_EQ(second.st, core::ChanStatus::kOk);
  EXPECT_LT(Ms(PhaseDistance(second.tick, period, offset)), Ms(kTol));
  EXPECT_NEAR(Ms(second.tick - first.tick), Ms(period), Ms(kTol));
}

INSTANTIATE_TEST_SUITE_P(Phases, Alignment,
                         testing::Values(AlignCase{200ms, 0ms}, AlignCase{200ms, 70ms},
                                         AlignCase{200ms, 200ms}, AlignCase{1s, 1s}));

TEST(Ticker, NegativeOffsetTicksOnePeriodAfterNewWithoutAligning) {
  constexpr nanoseconds kPeriod = 300ms;
  const Tick startWall = StartOppositeTo(kPeriod, 0ns);
  const auto start = Steady::now();
  auto ticker = New(kPeriod, kNotAligned);
  auto sub = ticker->Subscribe("free");
  auto ch = sub->C();
  const Got first = RecvTick(*ch);
  ASSERT_EQ(first.st, core::ChanStatus::kOk);
  const auto elapsed = Steady::now() - start;
  EXPECT_GE(Ms(elapsed), Ms(kPeriod) - 1);
  EXPECT_LT(Ms(elapsed), Ms(kPeriod + kTol));
  // Started away from whole periods of the wall clock, and stays there.
  EXPECT_LT(Ms(PhaseDistance(first.tick, kPeriod, PositionIn(startWall, kPeriod))), Ms(kTol));
}

TEST(Ticker, SubscriberThatNeverCallsCGetsNothingAndLosesNothing) {
  constexpr nanoseconds kPeriod = 50ms;
  auto ticker = New(kPeriod, kNotAligned);
  auto idle = ticker->Subscribe("idle");
  auto busy = ticker->Subscribe("busy");
  auto busyCh = busy->C();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(RecvTick(*busyCh).st, core::ChanStatus::kOk);
  // Right after a delivery: the next one is a period away.
  auto idleCh = idle->C();
  Tick t;
  EXPECT_EQ(idleCh->TryRecv(t), core::ChanStatus::kWouldBlock);
  EXPECT_EQ(ticker->DroppedDetails().at("idle"), 0u);
  // From now on it takes part.
  EXPECT_EQ(RecvTick(*idleCh).st, core::ChanStatus::kOk);
}

TEST(Ticker, SlowSubscriberDropsAllButTheMostRecentTick) {
  constexpr nanoseconds kPeriod = 150ms;
  auto ticker = New(kPeriod, kNotAligned);
  auto sub = ticker->Subscribe("slow");
  auto ch = sub->C();
  const Got first = RecvTick(*ch);
  ASSERT_EQ(first.st, core::ChanStatus::kOk);
  // Five deliveries while nothing is taken: the first waits, each later one replaces it.
  std::this_thread::sleep_until(Steady::now() + 5 * kPeriod + kPeriod / 2);
  EXPECT_EQ(ticker->Dropped(), 4u);
  EXPECT_EQ(ticker->DroppedDetails().at("slow"), 4u);
  Tick latest;
  ASSERT_EQ(ch->TryRecv(latest), core::ChanStatus::kOk);
  EXPECT_NEAR(Ms(latest - first.tick), Ms(5 * kPeriod), Ms(kTol));
  Tick more;
  EXPECT_EQ(ch->TryRecv(more), core::ChanStatus::kWouldBlock);
}

TEST(Ticker, SubscribingTwiceClosesTheFirstQueueAndCarriesItsDroppedCount) {
  constexpr nanoseconds kPeriod = 30ms;
  auto ticker = New(kPeriod, kNotAligned);
  auto first = ticker->Subscribe("dup");
  auto firstCh = first->C();
  std::this_thread::sleep_for(4 * kPeriod);  // takes nothing: loses ticks
  auto second = ticker->Subscribe("dup");
  EXPECT_TRUE(ClosedWithin(*firstCh));
  // The second has not called C, so every loss counted under the name is the first's.
  std::this_thread::sleep_for(2 * kPeriod);
  const uint64_t carried = ticker->DroppedDetails().at("dup");
  EXPECT_GE(carried, 1u);
  EXPECT_EQ(carried, ticker->Dropped());
  // The replaced subscriber leaving does not take its successor's place with it.
  first->Unsubscribe();
  EXPECT_TRUE(ticker->IsSubscribed("dup"));
  EXPECT_EQ(RecvTick(*second->C()).st, core::ChanStatus::kOk);
}

TEST(Ticker, ReplacedDrySubscriberCannotRemoveItsSuccessor) {
  auto ticker = New(1h, kNotAligned);
  auto dry = ticker->DrySubscribe("n");
  auto live = ticker->Subscribe("n");
  dry->Unsubscribe();
  EXPECT_TRUE(ticker->IsSubscribed("n"));
  ticker->Stop();
  EXPECT_FALSE(ticker->FinishCh()->Closed());
  live->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh()->Closed());
}

TEST(Ticker, DrySubscriberHoldsBackTheFinishSignalUntilItUnsubscribes) {
  auto ticker = New(20ms, kNotAligned);
  auto dry = ticker->DrySubscribe("dry");
  Tick t;
  EXPECT_EQ(dry->C()->TryRecv(t), core::ChanStatus::kClosed);
  EXPECT_TRUE(ticker->IsSubscribed("dry"));
  ticker->Stop();
  EXPECT_TRUE(ticker->Stopped());
  core::Unit u;
  EXPECT_EQ(ticker->FinishCh()->RecvFor(u, 100ms), core::ChanStatus::kWouldBlock);
  dry->Unsubscribe();
  EXPECT_FALSE(ticker->IsSubscribed("dry"));
  EXPECT_TRUE(ticker->FinishCh()->Closed());
}

TEST(Ticker, StopWithoutSubscribersFinishesAtOnce) {
  auto ticker = New(1h, kNotAligned);
  EXPECT_FALSE(ticker->Stopped());
  EXPECT_FALSE(ticker->StopCh()->Closed());
  ticker->Stop();
  EXPECT_TRUE(ticker->StopCh()->Closed());
  EXPECT_TRUE(ticker->FinishCh()->Closed());
}

TEST(Ticker, SecondStopDoesNothing) {
  auto ticker = New(1h, kNotAligned);
  auto sub = ticker->Subscribe("s");
  ticker->Stop();
  ticker->Stop();
  EXPECT_TRUE(ticker->Stopped());
  EXPECT_FALSE(ticker->FinishCh()->Closed());
  EXPECT_TRUE(ticker->IsSubscribed("s"));
  sub->Unsubscribe();
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh()->Closed());
}

TEST(Ticker, SubscribeAfterStopReturnsAClosedQueue) {
  auto ticker = New(10ms, kNotAligned);
  ticker->Stop();
  auto late = ticker->Subscribe("late");
  Tick t;
  EXPECT_EQ(late->C()->TryRecv(t), core::ChanStatus::kClosed);
  EXPECT_TRUE(ticker->IsSubscribed("late"));
}

// With a period of an hour, a closed queue soon after Stop shows that Stop wakes the
// task, both while it runs and while it still waits for the phase.
TEST(Ticker, StopWakesTheTaskAtOnceWhileRunningOrAligning) {
  for (nanoseconds offset : {kNotAligned, nanoseconds(30min)}) {
    auto ticker = New(1h, offset);
    auto sub = ticker->Subscribe("s");
    auto ch = sub->C();
    std::this_thread::sleep_for(10ms);  // let the task reach its wait
    ticker->Stop();
    EXPECT_TRUE(ClosedWithin(*ch)) << offset.count();
  }
}

TEST(Ticker, DestroyingTheTickerClosesQueuesAndSubscribersMayOutliveIt) {
  auto ticker = New(1h, 0ns);
  auto sub = ticker->Subscribe("s");
  auto ch = sub->C();
  auto finish = ticker->FinishCh();
  ticker.reset();
  Tick t;
  EXPECT_EQ(ch->TryRecv(t), core::ChanStatus::kClosed);
  EXPECT_FALSE(finish->Closed());
  sub.reset();
  EXPECT_TRUE(finish->Closed());
}

TEST(Ticker, NukeClosesTheQueueButKeepsTheSubscriberInTheTable) {
  auto ticker = New(10ms, kNotAligned);
  auto sub = ticker->Subscribe("n");
  auto ch = sub->C();
  sub->Nuke();
  EXPECT_TRUE(ClosedWithin(*ch, 0ns));
  EXPECT_FALSE(sub->NukedByDroppedRate());
  EXPECT_TRUE(ticker->IsSubscribed("n"));
  ticker->Stop();
  EXPECT_FALSE(ticker->FinishCh()->Closed());
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh()->Closed());
}

// Takes a tick, then stays away for two and a half periods, so that every tick it takes
// is followed by one loss in the history: half the ticks taken. Returns the ticks taken
// before the queue closed or `limit` ticks were taken.
int TakeEveryOtherTick(TickChan& ch, nanoseconds period, int limit) {
  int taken = 0;
  while (taken < limit) {
    if (RecvTick(ch).st != core::ChanStatus::kOk) break;
    ++taken;
    std::this_thread::sleep_for(period * 5 / 2);
  }
  return taken;
}

TEST(Ticker, LossCheckClosesTheQueueOfASubscriberThatFallsBehind) {
  constexpr nanoseconds kPeriod = 10ms;
  constexpr int kMinSuccessPct = 75;
  constexpr int kLimit = 32;  // well beyond the about 16 takes that fill the history
  auto ticker = New(kPeriod, kNotAligned);
  auto laggard = ticker->Subscribe("laggard");
  auto unchecked = ticker->Subscribe("unchecked");
  auto keeper = ticker->Subscribe("keeper");
  laggard->NukeOnDroppedRate(kMinSuccessPct);
  keeper->NukeOnDroppedRate(50);
  unchecked->NukeOnDroppedRate(kMinSuccessPct);
  unchecked->NukeOnDroppedRate(0);  // disarmed again

  std::atomic<bool> done{false};
  std::thread keeperTask([&, ch = keeper->C()] {
    Tick t;
    while (!done.load() && ch->RecvFor(t, kSoon) == core::ChanStatus::kOk) {
    }
  });
  int uncheckedTaken = 0;
  std::thread uncheckedTask(
      [&, ch = unchecked->C()] { uncheckedTaken = TakeEveryOtherTick(*ch, kPeriod, kLimit); });
  const int laggardTaken = TakeEveryOtherTick(*laggard->C(), kPeriod, kLimit);
  uncheckedTask.join();
  done = true;
  keeperTask.join();

  EXPECT_TRUE(laggard->NukedByDroppedRate());
  // Nothing happens before the history is full: about 16 takes, one loss after each.
  EXPECT_GE(laggardTaken, 14);
  EXPECT_LT(laggardTaken, kLimit);
  EXPECT_EQ(uncheckedTaken, kLimit);
  EXPECT_FALSE(unchecked->NukedByDroppedRate());
  EXPECT_FALSE(keeper->NukedByDroppedRate());
  EXPECT_TRUE(ticker->IsSubscribed("laggard"));
}

TEST(Ticker, SetPeriodSkipsThenTakesEveryNthTick) {
  constexpr nanoseconds kPeriod = 150ms;
  const Tick start = Wall::now();
  auto ticker = New(kPeriod, kNotAligned);
  auto sub = ticker->Subscribe("sparse");
  sub->SetPeriod(2, 3);
  auto ch = sub->C();
  std::vector<long> slots;
  for (int i = 0; i < 3; ++i) {
    const Got g = RecvTick(*ch);
    ASSERT_EQ(g.st, core::ChanStatus::kOk);
    slots.push_back(std::lround(std::chrono::duration<double>(g.tick - start) /
                                std::chrono::duration<double>(kPeriod)));
  }
  // Deliveries 1-3 skipped, then every second one.
  EXPECT_EQ(slots, (std::vector<long>{4, 6, 8}));
  EXPECT_EQ(ticker->Dropped(), 0u);
}

TEST(Ticker, BadArgumentsAreProgrammingErrors) {
  EXPECT_THROW(New(0ns, kNotAligned), core::ProgrammingError);
  EXPECT_THROW(New(-1s, 0ns), core::ProgrammingError);
  auto ticker = New(1h, kNotAligned);
  auto sub = ticker->Subscribe("s");
  EXPECT_THROW(sub->SetPeriod(0, 0), core::ProgrammingError);
  EXPECT_THROW(sub->SetPeriod(1, -1), core::ProgrammingError);
  EXPECT_THROW(sub->NukeOnDroppedRate(-1), core::ProgrammingError);
}

TEST(Ticker, WithContextStopsTheTickerOnCancel) {
  core::CancelSource src;
  auto ticker = New(20ms, kNotAligned);
  EXPECT_EQ(&ticker->WithContext(src.Token()), ticker.get());
  auto sub = ticker->Subscribe("s");
  auto ch = sub->C();
  ASSERT_EQ(RecvTick(*ch).st, core::ChanStatus::kOk);
  EXPECT_FALSE(ticker->Stopped());
  src.Cancel();
  EXPECT_TRUE(ClosedWithin(*ch));
  EXPECT_TRUE(ticker->Stopped());
}

TEST(Ticker, WithContextOfACancelledTokenStopsAtOnce) {
  core::CancelSource src;
  src.Cancel();
  auto ticker = New(1h, kNotAligned);
  ticker->WithContext(src.Token());
  EXPECT_TRUE(ticker->Stopped());
}

TEST(Ticker, WithContextNeverCancelledDoesNotHoldUpDestruction) {
  core::CancelSource src;
  auto ticker = New(1h, kNotAligned);
  ticker->WithContext(src.Token()).WithContext(src.Token());
  ticker.reset();  // stops; the watchers see the stop and end
  EXPECT_FALSE(src.Cancelled());
}

// Subscribers come and go from several tasks while the ticker runs fast; run under
// ThreadSanitizer this checks the locking of every shared field.
TEST(Ticker, SubscribersComingAndGoingWhileTicking) {
  constexpr int kTasks = 4;
  constexpr int kRounds = 200;
  auto ticker = New(1ms, kNotAligned);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&ticker, i] {
      for (int r = 0; r < kRounds; ++r) {
        // Two tasks share each name, so subscribers also replace each other.
        auto sub = (r % 5 == 0) ? ticker->DrySubscribe("s" + std::to_string(i % 2))
                                : ticker->Subscribe("s" + std::to_string(i % 2));
        auto ch = sub->C();
        if (r % 3 == 0) sub->SetPeriod(2, 1);
        if (r % 7 == 0) sub->NukeOnDroppedRate(90);
        Tick t;
        ch->TryRecv(t);
        (void)ticker->DroppedDetails();
        (void)ticker->IsSubscribed(sub->Name());
      }
    });
  }
  for (auto& t : tasks) t.join();
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh()->Closed());
  EXPECT_TRUE(ticker->DroppedDetails().empty());
}

}  // namespace
}  // namespace plx::ticker
