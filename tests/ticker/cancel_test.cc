/*
 * Checks that copies of a cancel source and its tokens share one cancellation, and that cancelling
 * wakes a thread blocked on the token's done channel.
 */
#include "core/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace plx::core {
namespace {

using namespace std::chrono_literals;

TEST(Cancel, CancelsOnceAndEveryTokenSeesIt) {
  CancelSource src;
  CancelSource alias = src;
  CancelToken a = src.Token();
  CancelToken b = a;
  EXPECT_FALSE(a.Cancelled());
  EXPECT_FALSE(a.Done()->Closed());
  EXPECT_TRUE(alias.Cancel());
  // The copy has already cancelled the shared state, hence false.
  EXPECT_FALSE(src.Cancel());
  EXPECT_TRUE(src.Cancelled());
  EXPECT_TRUE(a.Cancelled());
  EXPECT_TRUE(b.Cancelled());
  EXPECT_TRUE(src.Token().Cancelled());
}

TEST(Cancel, DoneWakesATaskWaitingInSelect) {
  CancelSource src;
  CancelToken tok = src.Token();
  auto work = MakeChan<int>(0);
  int chosen = -1;
  std::thread waiter([&] {
    Unit u;
    int v = 0;
    bool ok1 = true, ok2 = true;
    chosen = Select(OnRecv(tok.Done(), u, ok1), OnRecv(work, v, ok2));
    EXPECT_FALSE(ok1);  // a closed channel, not a value
  });
  // Gives the waiter time to block; a later start would still find the channel closed.
  std::this_thread::sleep_for(10ms);
  src.Cancel();
  waiter.join();
  EXPECT_EQ(chosen, 0);
}

}  // namespace
}  // namespace plx::core
