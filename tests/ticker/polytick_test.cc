// Tests of the ticker. The schedule tests run the ticker on a manual clock: the test moves
// time and waits (by a real-time bound only reached when something is broken) until the
// ticker task has looked at the new time and waits again, so every tick's value is exact.
// The tests of stopping use the system clock, where a wake-up that never came would show
// as a wait of an hour.
#include "ticker/polytick.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/step_guard_clock.h"
#include "support/manual_clock.h"

namespace plx::ticker {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// Bound for what must happen promptly; only reached when the behaviour is broken.
constexpr nanoseconds kSoon = 5s;
constexpr nanoseconds kNotAligned = -1ns;

// 2023-11-14 22:13:20 UTC, a whole second.
constexpr Wall::time_point kMinute{std::chrono::seconds(1700000000)};

// Milliseconds, for readable messages.
double Ms(nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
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

// A ticker on a manual clock, and the steps that move it.
class ManualTicker : public testing::Test {
 protected:
  // Creates the ticker; returns once its task waits for its first tick (or the phase).
  void Start(nanoseconds period, nanoseconds offset, Wall::time_point at = kMinute) {
    clock_.Set(at);
    ticker_ = New(period, offset, clock_);
    ASSERT_TRUE(clock_.AwaitWaits(1));
  }
  // Moves time by `d`, which must reach the ticker's next deadline, and returns once the
  // ticker task has delivered and waits again.
  void Step(nanoseconds d) {
    const size_t waits = clock_.Waits();
    clock_.Advance(d);
    ASSERT_TRUE(clock_.AwaitWaits(waits + 1)) << "the ticker did not wake";
  }

  test_support::ManualClock clock_;
  std::shared_ptr<Ticker> ticker_;
};

// The tick waiting in the queue; fails the test when there is none.
Tick Take(TickChan& ch) {
  Tick t{};
  EXPECT_EQ(ch.TryRecv(t), core::ChanStatus::kOk);
  return t;
}

bool Empty(TickChan& ch) {
  Tick t{};
  return ch.TryRecv(t) == core::ChanStatus::kWouldBlock;
}

struct AlignCase {
  nanoseconds period;
  nanoseconds offset;
  nanoseconds startAt;  // the start's position within the period
  nanoseconds wait;     // from the start to the first tick
};

void PrintTo(const AlignCase& c, std::ostream* os) {
  *os << "period " << Ms(c.period) << " ms, offset " << Ms(c.offset) << " ms, start at "
      << Ms(c.startAt) << " ms";
}

class Alignment : public ManualTicker, public testing::WithParamInterface<AlignCase> {};

TEST_P(Alignment, FirstTickLandsOnThePhaseAtOnceThenOnePerPeriod) {
  const AlignCase c = GetParam();
  const Wall::time_point start = kMinute + c.startAt;
  Start(c.period, c.offset, start);
  auto sub = ticker_->Subscribe("aligned");
  auto ch = sub->C();
  EXPECT_TRUE(Empty(*ch));  // waiting for the phase, nothing delivered yet

  // The immediate tick after alignment: on the phase, not one period after it.
  Step(c.wait);
  EXPECT_EQ(Take(*ch), start + c.wait);
  Step(c.period);
  EXPECT_EQ(Take(*ch), start + c.wait + c.period);
  Step(c.period);
  EXPECT_EQ(Take(*ch), start + c.wait + 2 * c.period);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, Alignment,
    testing::Values(AlignCase{200ms, 0ms, 100ms, 100ms}, AlignCase{200ms, 70ms, 170ms, 100ms},
                    AlignCase{200ms, 70ms, 20ms, 50ms}, AlignCase{200ms, 200ms, 100ms, 100ms},
                    // 12:00:00.300 with a period and phase of a second: 12:00:01.000
                    AlignCase{1s, 1s, 300ms, 700ms}));

TEST_F(ManualTicker, NegativeOffsetTicksOnePeriodAfterNewWithoutAligning) {
  const Wall::time_point start = kMinute + 123ms;
  Start(300ms, kNotAligned, start);
  auto sub = ticker_->Subscribe("free");
  auto ch = sub->C();
  EXPECT_TRUE(Empty(*ch));  // no immediate tick
  Step(300ms);
  EXPECT_EQ(Take(*ch), start + 300ms);  // away from whole periods, and stays there
  Step(300ms);
  EXPECT_EQ(Take(*ch), start + 600ms);
}

TEST_F(ManualTicker, AWallClockSetByHoursKeepsTheCadenceAndTheTicksCarryTheNewTime) {
  Start(1s, 1s, kMinute + 500ms);
  auto sub = ticker_->Subscribe("s");
  auto ch = sub->C();
  Step(500ms);
  EXPECT_EQ(Take(*ch), kMinute + 1s);
  clock_.StepWall(-1h);
  Step(1s);  // one period later on the monotonic clock; the tick carries the wall time
  EXPECT_EQ(Take(*ch), kMinute + 2s - 1h);
  clock_.StepWall(2h);
  Step(1s);
  EXPECT_EQ(Take(*ch), kMinute + 3s + 1h);
}

// The tick after a small step back would carry a second already ticked; it waits for the
// clock's next second instead.
TEST_F(ManualTicker, ASmallStepBackDoesNotTickASecondTwice) {
  Start(1s, 0s, kMinute + 500ms);
  auto sub = ticker_->Subscribe("s");
  auto ch = sub->C();
  Step(500ms);
  EXPECT_EQ(Take(*ch), kMinute + 1s);
  clock_.StepWall(-500ms);
  Step(1s);  // the wait ends at 1.5 s of the stepped clock: not yet
  EXPECT_TRUE(Empty(*ch));
  Step(500ms);
  EXPECT_EQ(Take(*ch), kMinute + 2s);
}

// After a step forward by part of a period the ticks come back onto the phase.
TEST_F(ManualTicker, AStepForwardIsFollowedBackOntoThePhase) {
  Start(1s, 0s, kMinute + 500ms);
  auto sub = ticker_->Subscribe("s");
  auto ch = sub->C();
  Step(500ms);
  EXPECT_EQ(Take(*ch), kMinute + 1s);
  clock_.StepWall(300ms);
  Step(1s);  // the wait was already under way: the tick comes when it ends
  EXPECT_EQ(Take(*ch), kMinute + 2300ms);
  Step(700ms);
  EXPECT_EQ(Take(*ch), kMinute + 3s);
}

// On the process clock after the host's clock was set back: while it catches up, its
// seconds are longer than real ones, and the ticks still fall on each of them once.
TEST_F(ManualTicker, OnAClockCatchingUpTicksFallOnEachOfItsSecondsOnce) {
  core::StepGuardClock guarded(clock_);
  clock_.Set(kMinute + 500ms);
  ticker_ = New(1s, 0s, guarded);
  ASSERT_TRUE(clock_.AwaitWaits(1));
  auto sub = ticker_->Subscribe("s");
  auto ch = sub->C();
  Step(500ms);
  EXPECT_EQ(Take(*ch), kMinute + 1s);
  clock_.StepWall(-10s);

  // Each time moved to the end of the ticker's wait; the catching up (a lead of 10 s, at
  // 10%) ends after 100 s.
  std::vector<Tick> ticks;
  std::vector<Steady::time_point> at;
  while (ticks.size() < 110) {
    const std::optional<Steady::time_point> deadline = clock_.NextDeadline();
    ASSERT_TRUE(deadline.has_value());
    Step(*deadline - clock_.Monotonic());
    Tick t;
    ASSERT_EQ(ch->TryRecv(t), core::ChanStatus::kOk) << "a wait ended without a tick";
    ticks.push_back(t);
    at.push_back(clock_.Monotonic());
  }
  for (size_t i = 0; i < ticks.size(); ++i) {
    const Tick second = kMinute + 2s + std::chrono::seconds(i);
    EXPECT_GE(ticks[i], second) << i;
    EXPECT_LT(ticks[i], second + 1us) << i;
  }
  EXPECT_NEAR(Ms(at[1] - at[0]), 1111.111, 0.001);  // a second of the clock catching up
  EXPECT_EQ(at[109] - at[108], 1s);                 // caught up
}

TEST_F(ManualTicker, ATaskThatRanLateSkipsTheSlotsItMissed) {
  Start(1s, kNotAligned);
  auto sub = ticker_->Subscribe("s");
  auto ch = sub->C();
  Step(3500ms);  // three and a half periods at once: one tick, not a burst
  EXPECT_EQ(Take(*ch), kMinute + 3500ms);
  EXPECT_EQ(ticker_->Dropped(), 0u);
  Step(500ms);  // the next slot of the original schedule
  EXPECT_EQ(Take(*ch), kMinute + 4s);
}

TEST_F(ManualTicker, SubscriberThatNeverCallsCGetsNothingAndLosesNothing) {
  Start(50ms, kNotAligned);
  auto idle = ticker_->Subscribe("idle");
  auto busy = ticker_->Subscribe("busy");
  auto busyCh = busy->C();
  for (int i = 0; i < 5; ++i) {
    Step(50ms);
    Take(*busyCh);
  }
  auto idleCh = idle->C();
  EXPECT_TRUE(Empty(*idleCh));
  EXPECT_EQ(ticker_->DroppedDetails().at("idle"), 0u);
  // From now on it takes part.
  Step(50ms);
  EXPECT_EQ(Take(*idleCh), kMinute + 300ms);
}

TEST_F(ManualTicker, SlowSubscriberDropsAllButTheMostRecentTick) {
  Start(150ms, kNotAligned);
  auto sub = ticker_->Subscribe("slow");
  auto ch = sub->C();
  Step(150ms);
  const Tick first = Take(*ch);
  // Five deliveries while nothing is taken: the first waits, each later one replaces it.
  for (int i = 0; i < 5; ++i) Step(150ms);
  EXPECT_EQ(ticker_->Dropped(), 4u);
  EXPECT_EQ(ticker_->DroppedDetails().at("slow"), 4u);
  EXPECT_EQ(Take(*ch), first + 5 * 150ms);
  EXPECT_TRUE(Empty(*ch));
}

TEST_F(ManualTicker, SubscribingTwiceClosesTheFirstQueueAndCarriesItsDroppedCount) {
  Start(30ms, kNotAligned);
  auto first = ticker_->Subscribe("dup");
  auto firstCh = first->C();
  for (int i = 0; i < 4; ++i) Step(30ms);  // takes nothing: loses three ticks
  auto second = ticker_->Subscribe("dup");
  EXPECT_TRUE(ClosedWithin(*firstCh, 0ns));
  // The second has not called C, so every loss counted under the name is the first's.
  Step(30ms);
  Step(30ms);
  EXPECT_EQ(ticker_->DroppedDetails().at("dup"), 3u);
  EXPECT_EQ(ticker_->Dropped(), 3u);
  // The replaced subscriber leaving does not take its successor's place with it.
  first->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("dup"));
  auto secondCh = second->C();
  Step(30ms);
  EXPECT_EQ(Take(*secondCh), kMinute + 7 * 30ms);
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
  EXPECT_FALSE(ticker->FinishCh()->Closed());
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

TEST_F(ManualTicker, LossCheckClosesTheQueueOfASubscriberThatFallsBehind) {
  constexpr nanoseconds kPeriod = 10ms;
  constexpr int kCycles = 32;  // well beyond the 16 that fill the history
  Start(kPeriod, kNotAligned);
  auto laggard = ticker_->Subscribe("laggard");
  auto unchecked = ticker_->Subscribe("unchecked");
  auto keeper = ticker_->Subscribe("keeper");
  laggard->NukeOnDroppedRate(75);
  keeper->NukeOnDroppedRate(50);
  unchecked->NukeOnDroppedRate(75);
  unchecked->NukeOnDroppedRate(0);  // disarmed again
  auto laggardCh = laggard->C();
  auto uncheckedCh = unchecked->C();
  auto keeperCh = keeper->C();

  // Per cycle of three ticks the laggard and the unchecked subscriber take only the
  // first; the second then finds an empty queue (taken) and the third a full one (lost):
  // half the ticks taken. The keeper takes every tick.
  int laggardTaken = 0;
  int uncheckedTaken = 0;
  Tick t;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Step(kPeriod);
    if (laggardCh->TryRecv(t) == core::ChanStatus::kOk) ++laggardTaken;
    if (uncheckedCh->TryRecv(t) == core::ChanStatus::kOk) ++uncheckedTaken;
    Take(*keeperCh);
    for (int i = 0; i < 2; ++i) {
      Step(kPeriod);
      Take(*keeperCh);
    }
  }
  EXPECT_TRUE(laggard->NukedByDroppedRate());
  EXPECT_TRUE(ClosedWithin(*laggardCh, 0ns));
  // Outcomes: taken, taken, lost in the first cycle, then taken, lost in each later one.
  // The 33rd outcome, the loss of the 16th cycle, is the first checked on a full history
  // (32 outcomes, half of them taken): the queue closes then.
  EXPECT_EQ(laggardTaken, 16);
  EXPECT_EQ(uncheckedTaken, kCycles);
  EXPECT_FALSE(unchecked->NukedByDroppedRate());
  EXPECT_FALSE(keeper->NukedByDroppedRate());
  EXPECT_TRUE(ticker_->IsSubscribed("laggard"));
}

TEST_F(ManualTicker, SetPeriodSkipsThenTakesEveryNthTick) {
  Start(150ms, kNotAligned);
  auto sub = ticker_->Subscribe("sparse");
  sub->SetPeriod(2, 3);
  auto ch = sub->C();
  std::vector<int> delivered;
  for (int slot = 1; slot <= 9; ++slot) {
    Step(150ms);
    Tick t;
    if (ch->TryRecv(t) == core::ChanStatus::kOk) {
      EXPECT_EQ(t, kMinute + slot * 150ms);
      delivered.push_back(slot);
    }
  }
  // Deliveries 1-3 skipped, then every second one.
  EXPECT_EQ(delivered, (std::vector<int>{4, 6, 8}));
  EXPECT_EQ(ticker_->Dropped(), 0u);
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

TEST_F(ManualTicker, WithContextStopsTheTickerOnCancel) {
  core::CancelSource src;
  Start(20ms, kNotAligned);
  EXPECT_EQ(&ticker_->WithContext(src.Token()), ticker_.get());
  auto sub = ticker_->Subscribe("s");
  auto ch = sub->C();
  Step(20ms);
  Take(*ch);
  EXPECT_FALSE(ticker_->Stopped());
  src.Cancel();
  EXPECT_TRUE(ClosedWithin(*ch));
  EXPECT_TRUE(ticker_->Stopped());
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
    // Two tasks share each name, so subscribers also replace each other.
    const std::string name = i % 2 == 0 ? "s0" : "s1";
    tasks.emplace_back([&ticker, name] {
      for (int r = 0; r < kRounds; ++r) {
        auto sub = (r % 5 == 0) ? ticker->DrySubscribe(name) : ticker->Subscribe(name);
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
