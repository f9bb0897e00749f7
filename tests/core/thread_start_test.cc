#include "core/thread_start.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include "gtest/gtest.h"

namespace plx::core {
namespace {

std::atomic<int> gNoted{0};
std::atomic<uintptr_t> gFrom{0};

void CountStart(uintptr_t from) {
  gFrom.store(from);
  gNoted.fetch_add(1);
}

TEST(ThreadStartTest, HookSeesEveryStartUntilRemoved) {
  gNoted = 0;
  SetThreadStartHook(&CountStart);
  std::atomic<bool> ran{false};
  std::thread t = NewThread([&] { ran = true; });
  t.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(gNoted.load(), 1);
  EXPECT_NE(gFrom.load(), 0u);  // the noting call's return address, inside this test

  SetThreadStartHook(nullptr);
  NewThread([] {}).join();
  EXPECT_EQ(gNoted.load(), 1);
}

}  // namespace
}  // namespace plx::core
