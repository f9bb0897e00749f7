#include "core/thread_start.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <system_error>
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
  Thread t = NewThread([&] { ran = true; });
  t.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(gNoted.load(), 1);
  EXPECT_NE(gFrom.load(), 0u);  // the noting call's return address, inside this test

  SetThreadStartHook(nullptr);
  NewThread([] {}).join();
  EXPECT_EQ(gNoted.load(), 1);
}

// The stack the running thread was given, in bytes.
size_t OwnStackBytes() {
  pthread_attr_t attr;
  size_t bytes = 0;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &bytes);
    ::pthread_attr_destroy(&attr);
  }
  return bytes;
}

TEST(ThreadStartTest, ThreadsGetTheStackTheyAskFor) {
  const size_t sizes[] = {kSmallStackBytes, kTaskStackBytes, 5 * kTaskStackBytes};
  for (size_t want : sizes) {
    size_t got = 0;
    Result<Thread> t = StartThread([&got] { got = OwnStackBytes(); }, {want});
    ASSERT_TRUE(t.ok()) << t.error().message();
    t.value().join();
    // The C library may hand out the cached stack of an ended thread up to four times the
    // size asked for; never one smaller.
    EXPECT_GE(got, want);
    EXPECT_LE(got, 4 * want) << want;
  }
}

// A stack larger than the address space: the system refuses the start, as it does when a
// host has no thread or memory left to give.
TEST(ThreadStartTest, RefusedStartIsAnErrorOrAnException) {
  const ThreadOptions impossible{size_t{1} << 60};
  bool ran = false;
  Result<Thread> t = StartThread([&ran] { ran = true; }, impossible);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message().rfind("start thread: ", 0), 0u) << t.error().message();
  EXPECT_THROW(NewThread([&ran] { ran = true; }, impossible), std::system_error);
  EXPECT_FALSE(ran);
}

TEST(ThreadStartTest, DetachedThreadRunsToItsEnd) {
  std::atomic<bool> ran{false};
  Result<Thread> t = StartThread([&ran] { ran = true; });
  ASSERT_TRUE(t.ok());
  t.value().detach();
  EXPECT_FALSE(t.value().joinable());
  for (int i = 0; i < 5000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
  EXPECT_THROW(t.value().join(), ProgrammingError);
}

}  // namespace
}  // namespace plx::core
