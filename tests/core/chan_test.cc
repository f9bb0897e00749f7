#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace plx::core {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedKeepsOrderAndReportsFull) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kWouldBlock);
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  int v = 0;
  EXPECT_EQ(ch.TryRecv(v), ChanStatus::kWouldBlock);
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  Chan<int> ch(3);
  ch.Send(7);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_FALSE(ch.Send(8));
  EXPECT_EQ(ch.TrySend(9), ChanStatus::kClosed);
  EXPECT_EQ(ch.Recv(), 7);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  int v = 0;
  EXPECT_EQ(ch.TryRecv(v), ChanStatus::kClosed);
}

TEST(Chan, HandOverWaitsForReader) {
  Chan<int> ch(0);
  // No reader: a non-blocking send cannot hand over.
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kWouldBlock);
  std::atomic<bool> sent{false};
  std::thread writer([&] {
    ch.Send(5);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());  // still waiting for a reader
  EXPECT_EQ(ch.Recv(), 5);
  writer.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> in(0), out(0);
  std::optional<int> got = 1;
  bool sendResult = true;
  std::thread r([&] { got = in.Recv(); });
  std::thread s([&] { sendResult = out.Send(3); });
  std::this_thread::sleep_for(30ms);
  in.Close();
  out.Close();
  r.join();
  s.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(sendResult);
}

TEST(Chan, TimedOperationsTimeOut) {
  Chan<int> ch(0);
  int v = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.RecvFor(v, 40ms), ChanStatus::kWouldBlock);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 40ms);
  int x = 4;
  EXPECT_EQ(ch.SendFor(x, 10ms), ChanStatus::kWouldBlock);
  // The timed-out sender left no stale entry behind: a later reader sees nothing.
  EXPECT_EQ(ch.TryRecv(v), ChanStatus::kWouldBlock);
}

TEST(Chan, ManyProducersNothingLostNothingDuplicated) {
  Chan<int> ch(8);
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::thread> ps;
  for (int p = 0; p < kProducers; ++p)
    ps.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ch.Send(p * kEach + i);
    });
  std::vector<int> seen(kProducers * kEach, 0);
  std::thread closer([&] {
    for (auto& t : ps) t.join();
    ch.Close();
  });
  while (auto v = ch.Recv()) seen[*v]++;
  closer.join();
  for (int c : seen) ASSERT_EQ(c, 1);
}

// Wake-ups are delivered after the lock is released, possibly after the woken waiter has
// timed out, seen itself completed and returned. Timed senders and receivers that give up
// within microseconds race with each other: every value a sender saw delivered arrives
// exactly once, none other arrives, and (under the sanitizers) no waiter is touched once
// it has returned.
TEST(Chan, TimedWaitersRacingWithWakeUpsLoseNothing) {
  Chan<int> ch(0);
  constexpr int kSenders = 3, kEach = 3000;
  std::atomic<int> delivered{0};
  std::atomic<bool> sendersDone{false};
  std::vector<int> seen(kSenders * kEach, 0);
  std::vector<std::thread> senders;
  for (int p = 0; p < kSenders; ++p)
    senders.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        int v = p * kEach + i;
        if (ch.SendFor(v, std::chrono::microseconds(1 + i % 50)) == ChanStatus::kOk) ++delivered;
      }
    });
  std::thread receiver([&] {
    int v = 0;
    int round = 0;
    // A hand-over channel holds nothing once the senders have returned.
    while (!sendersDone.load()) {
      if (ch.RecvFor(v, std::chrono::microseconds(1 + round++ % 30)) == ChanStatus::kOk) seen[v]++;
    }
  });
  for (auto& t : senders) t.join();
  sendersDone = true;
  receiver.join();
  int received = 0;
  for (int c : seen) {
    ASSERT_LE(c, 1);
    received += c;
  }
  EXPECT_EQ(received, delivered.load());
}

// Values sent without a wake-up stay in order with those sent after them, whether the
// receiver was waiting (the oldest goes to it) or comes by later; a full buffer makes
// the quiet send an ordinary one, so nothing is held back from a waiting receiver.
TEST(Chan, SendWithoutWakeKeepsOrderWithLaterSends) {
  for (size_t capacity : {1u, 2u, 8u}) {
    SCOPED_TRACE(capacity);
    Chan<int> ch(capacity);
    constexpr int kValues = 2000;
    std::vector<int> got;
    std::thread receiver([&] {
      int v = 0;
      while (ch.RecvFor(v, 10s) == ChanStatus::kOk) {
        got.push_back(v);
        if (v == kValues - 1) return;
      }
    });
    for (int i = 0; i < kValues; ++i) {
      // Bursts of quiet sends, each ended by an ordinary send or a wake-up.
      if (i % 5 == 4) {
        ASSERT_TRUE(ch.Send(i));
      } else {
        ASSERT_TRUE(ch.SendWithoutWake(i));
        if (i % 7 == 0) ch.WakeReceiver();
      }
    }
    ch.WakeReceiver();
    receiver.join();
    ASSERT_EQ(got.size(), size_t{kValues});
    for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
  }
}

TEST(Chan, WakeReceiverHandsQuietValuesToAWaitingSelect) {
  Chan<int> ch(4);
  Chan<int> other(1);
  std::vector<int> got;
  std::thread receiver([&] {
    for (int n = 0; n < 2; ++n) {
      int v = 0, w = 0;
      bool ok = false, otherOk = false;
      if (SelectFor(10s, OnRecv(&ch, v, ok), OnRecv(&other, w, otherOk)) != 0 || !ok) return;
      got.push_back(v);
    }
  });
  // Most likely the receiver waits by now; either way both values must reach it.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ch.SendWithoutWake(1));
  ASSERT_TRUE(ch.SendWithoutWake(2));
  ch.WakeReceiver();
  receiver.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, SendWithoutWakeOnClosedOrHandOverChannels) {
  Chan<int> closed(2);
  closed.Close();
  EXPECT_FALSE(closed.SendWithoutWake(1));

  // No buffer: the value can only go straight to a receiver, as with Send.
  Chan<int> handOver(0);
  std::optional<int> got;
  std::thread receiver([&] { got = handOver.Recv(); });
  EXPECT_TRUE(handOver.SendWithoutWake(5));
  receiver.join();
  EXPECT_EQ(got, 5);
}

TEST(Select, TakesTheReadyCase) {
  Chan<int> a(1), b(1);
  b.Send(9);
  int va = 0, vb = 0;
  bool oka = false, okb = false;
  EXPECT_EQ(Select(OnRecv(&a, va, oka), OnRecv(&b, vb, okb)), 1);
  EXPECT_TRUE(okb);
  EXPECT_EQ(vb, 9);
  EXPECT_EQ(TrySelect(OnRecv(&a, va, oka), OnRecv(&b, vb, okb)), -1);
}

TEST(Select, ClosedReceiveIsReadyWithOkFalse) {
  Chan<int> a(0);
  a.Close();
  int v = 5;
  bool ok = true;
  EXPECT_EQ(Select(OnRecv(&a, v, ok)), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, 5);
}

TEST(Select, NullChannelIsNeverReady) {
  Chan<int>* none = nullptr;
  Chan<int> b(1);
  int v = 0;
  bool ok = false;
  EXPECT_EQ(SelectFor(20ms, OnRecv(none, v, ok)), -1);
  b.Send(1);
  EXPECT_EQ(Select(OnRecv(none, v, ok), OnRecv(&b, v, ok)), 1);
}

TEST(Select, ChoosesAtRandomAmongReadyCases) {
  Chan<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    a.Send(i);
    b.Send(i);
  }
  int counts[2] = {0, 0};
  int v;
  bool ok;
  for (int i = 0; i < 1000; ++i) counts[Select(OnRecv(&a, v, ok), OnRecv(&b, v, ok))]++;
  // A fair coin over 1000 draws stays within 400..600 with overwhelming probability.
  EXPECT_GT(counts[0], 400);
  EXPECT_GT(counts[1], 400);
}

TEST(Select, SendCaseHandsOverToBlockedReceiver) {
  Chan<int> ch(0);
  std::optional<int> got;
  std::thread r([&] { got = ch.Recv(); });
  bool delivered = false;
  Chan<int> never(0);
  int v;
  bool ok;
  EXPECT_EQ(Select(OnRecv(&never, v, ok), OnSend(&ch, 11, &delivered)), 1);
  r.join();
  EXPECT_TRUE(delivered);
  EXPECT_EQ(got, 11);
}

TEST(Select, BothSidesSelectingOnHandOverChannels) {
  // Two tasks that each select: every value crosses exactly once.
  Chan<int> ch(0), quit(0);
  constexpr int kN = 2000;
  std::thread sender([&] {
    for (int i = 0; i < kN; ++i) {
      int dummy;
      bool ok;
      ASSERT_EQ(Select(OnSend(&ch, i), OnRecv(&quit, dummy, ok)), 0);
    }
  });
  long long sum = 0;
  for (int i = 0; i < kN; ++i) {
    int v = -1, d;
    bool ok = false, okq;
    ASSERT_EQ(Select(OnRecv(&ch, v, ok), OnRecv(&quit, d, okq)), 0);
    ASSERT_TRUE(ok);
    sum += v;
  }
  sender.join();
  EXPECT_EQ(sum, static_cast<long long>(kN) * (kN - 1) / 2);
}

TEST(Select, TimeoutReturnsMinusOneAndLeavesNoEntry) {
  Chan<int> ch(0);
  int v;
  bool ok;
  EXPECT_EQ(SelectFor(20ms, OnRecv(&ch, v, ok)), -1);
  // A later non-blocking send must not hand over to the departed select.
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kWouldBlock);
}

TEST(Select, CloseWakesSelectWaiter) {
  auto stop = MakeChan<Unit>();
  Unit u;
  bool ok = true;
  std::thread t([&] { EXPECT_EQ(Select(OnRecv(stop, u, ok)), 0); });
  std::this_thread::sleep_for(20ms);
  stop->Close();
  t.join();
  EXPECT_FALSE(ok);
}

// Records what the blocking hook reports; the hook is process-wide, so each test that
// sets it clears it again.
class BlockingHookTest : public ::testing::Test {
 protected:
  struct Report {
    ChanWait kind;
    std::chrono::nanoseconds waited;
  };
  void SetUp() override {
    {
      MutexLock lk(mu_);
      reports_.clear();
    }
    SetBlockingHook(&Record);
  }
  void TearDown() override { SetBlockingHook(nullptr); }

  static void Record(ChanWait kind, std::chrono::nanoseconds waited) {
    MutexLock lk(mu_);
    reports_.push_back({kind, waited});
  }
  static std::vector<Report> Reports() {
    MutexLock lk(mu_);
    return reports_;
  }
  static std::vector<ChanWait> Kinds() {
    std::vector<ChanWait> out;
    for (const Report& r : Reports()) out.push_back(r.kind);
    return out;
  }

  // Hands v to a hand-over channel's receiver once it waits (a non-blocking send on a
  // hand-over channel succeeds only then), so the receiver surely had to wait.
  static void SendToWaitingReceiver(Chan<int>& ch, int v) {
    while (ch.TrySend(v) != ChanStatus::kOk) std::this_thread::sleep_for(1ms);
  }

  static Mutex mu_;
  static std::vector<Report> reports_ PLX_GUARDED_BY(mu_);
};
Mutex BlockingHookTest::mu_;
std::vector<BlockingHookTest::Report> BlockingHookTest::reports_;

TEST_F(BlockingHookTest, OperationsThatDoNotWaitReportNothing) {
  Chan<int> ch(2), other(0);
  int v = 0;
  bool ok = false;
  EXPECT_TRUE(ch.Send(1));
  EXPECT_EQ(ch.TrySend(2), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kWouldBlock);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(Select(OnRecv(&ch, v, ok), OnRecv(&other, v, ok)), 0);
  EXPECT_EQ(TrySelect(OnRecv(&ch, v, ok)), -1);
  EXPECT_EQ(ch.TryRecv(v), ChanStatus::kWouldBlock);
  ch.Close();
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(BlockingHookTest, EachKindOfWaitIsReportedOnce) {
  Chan<int> ch(0), quit(0);
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), 1); });
  SendToWaitingReceiver(ch, 1);
  receiver.join();
  EXPECT_EQ(Kinds(), std::vector<ChanWait>{ChanWait::kRecv});

  std::thread sender([&] { EXPECT_TRUE(ch.Send(2)); });
  int v = 0;
  while (ch.TryRecv(v) != ChanStatus::kOk) std::this_thread::sleep_for(1ms);
  sender.join();
  EXPECT_EQ(v, 2);
  EXPECT_EQ(Kinds(), (std::vector<ChanWait>{ChanWait::kRecv, ChanWait::kSend}));

  std::thread selector([&] {
    int got = 0, d = 0;
    bool ok = false, okq = false;
    EXPECT_EQ(Select(OnRecv(&ch, got, ok), OnRecv(&quit, d, okq)), 0);
    EXPECT_EQ(got, 3);
  });
  SendToWaitingReceiver(ch, 3);
  selector.join();
  EXPECT_EQ(Kinds(), (std::vector<ChanWait>{ChanWait::kRecv, ChanWait::kSend, ChanWait::kSelect}));
}

TEST_F(BlockingHookTest, TimedWaitsThatRunOutReportTheirLength) {
  Chan<int> ch(0);
  int v = 0;
  bool ok = false;
  EXPECT_EQ(ch.RecvFor(v, 20ms), ChanStatus::kWouldBlock);
  int x = 1;
  EXPECT_EQ(ch.SendFor(x, 20ms), ChanStatus::kWouldBlock);
  EXPECT_EQ(SelectFor(20ms, OnRecv(&ch, v, ok)), -1);
  const std::vector<Report> r = Reports();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].kind, ChanWait::kRecv);
  EXPECT_EQ(r[1].kind, ChanWait::kSend);
  EXPECT_EQ(r[2].kind, ChanWait::kSelect);
  // A wait that ran out reports about its time-out (the deadline is set a moment before
  // the wait's own start is read, so the report may fall short of it by that moment).
  for (const Report& one : r) EXPECT_GE(one.waited, 15ms);
}

TEST_F(BlockingHookTest, HookMayUseChannels) {
  // The hook runs with no channel lock held, so a hook that queues what it sees works.
  static Chan<ChanWait>* seen = nullptr;
  Chan<ChanWait> queue(4);
  seen = &queue;
  SetBlockingHook([](ChanWait kind, std::chrono::nanoseconds) { seen->TrySend(kind); });
  Chan<int> ch(0);
  int v = 0;
  EXPECT_EQ(ch.RecvFor(v, 5ms), ChanStatus::kWouldBlock);
  SetBlockingHook(nullptr);
  EXPECT_EQ(queue.Len(), 1u);
  EXPECT_EQ(queue.Recv(), ChanWait::kRecv);
}

}  // namespace
}  // namespace plx::core
