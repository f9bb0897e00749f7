// Every thread's stack: real threads of this process, one parked in a named function, one
// that blocks the stack signal and so cannot answer.
#include "proc/stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <thread>

// Outside any anonymous namespace so that the frame shows the name.
__attribute__((noinline)) void PlxParkedThreadBody(std::atomic<bool>& ready,
                                                   std::atomic<bool>& stop) {
  ready = true;
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  asm volatile("" ::: "memory");  // keeps the frame from being folded into its caller
}

namespace plx::proc {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The part of the dump that belongs to the thread named `name`.
std::string Section(const std::string& dump, const std::string& name) {
  size_t at = dump.find("[" + name + "]:");
  if (at == std::string::npos) return "";
  size_t end = dump.find("\nthread ", at);
  return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(AllThreadStacksTest, EveryThreadIsListedWithItsFramesOrNoAnswer) {
  std::atomic<bool> ready_parked{false}, ready_deaf{false}, stop{false};
  std::thread parked([&] {
    pthread_setname_np(pthread_self(), "plx-parked");
    PlxParkedThreadBody(ready_parked, stop);
  });
  std::thread deaf([&] {
    pthread_setname_np(pthread_self(), "plx-deaf");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, StackSignal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ready_deaf = true;
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!ready_parked || !ready_deaf) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::string dump;
  core::Error err = AllThreadStacks(dump, std::chrono::milliseconds(300));
  stop = true;
  parked.join();
  deaf.join();
  ASSERT_TRUE(err.ok()) << err.message();

  // The caller comes first, with its own frames.
  EXPECT_EQ(dump.rfind("thread ", 0), 0u) << dump;
  std::string parked_part = Section(dump, "plx-parked");
  EXPECT_THAT(parked_part, HasSubstr("PlxParkedThreadBody")) << dump;
  EXPECT_THAT(parked_part, Not(HasSubstr("(no answer)")));
  EXPECT_THAT(Section(dump, "plx-deaf"), HasSubstr("(no answer)")) << dump;
  // A second dump works the same (the deaf thread's late signal is gone with it).
  std::string again;
  ASSERT_TRUE(AllThreadStacks(again).ok());
  EXPECT_THAT(again, Not(HasSubstr("plx-parked")));
}

}  // namespace
}  // namespace plx::proc
