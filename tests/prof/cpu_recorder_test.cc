/*
 * Drives a CPU recorder through Start, Collect and Stop, and checks the samples it hands back as
 * well as the state it leaves behind. The load is a spin of set length on the test's own thread,
 * found again in the samples by its function name. SIGPROF's handler and the ITIMER_PROF timer
 * belong to the whole process, so a test that changes them must put things back before the next
 * one starts a recorder. The case in which a wrong result would kill the process runs in a child.
 */
#include "prof/cpu_recorder.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>

#include "prof/malloc_counter.h"
#include "prof/spin.h"
#include "prof/symbols.h"

namespace plx::prof::testing {

namespace {

constexpr char kSpin[] = "SpinOnCpuForTest";

TEST(CpuRecorderTest, BusyFunctionLeadsTheProfileAndTheHandlerNeverAllocates) {
  auto r = MakeCpuRecorder();
  ASSERT_TRUE(r->Start().ok());
  // The counter is read right before and right after the spin, so that what Start and Collect
  // allocate on this thread stays out of the comparison.
  const uint64_t mallocsBefore = ThreadMallocCalls();
  SpinOnCpuForTest(std::chrono::milliseconds(800));
  const uint64_t mallocsAfter = ThreadMallocCalls();
  auto p = r->Collect();
  r->Stop();
  ASSERT_TRUE(p.ok());

  EXPECT_EQ(p->period, 10'000'000);
  ASSERT_EQ(p->sampleTypes.size(), 2u);
  EXPECT_EQ(p->sampleTypes[1].type, "cpu");
  EXPECT_EQ(p->periodType.unit, "nanoseconds");
  std::map<std::string, int64_t> byLeaf;
  int64_t total = 0;
  // Counts samples with the spin anywhere on the stack, while byLeaf credits just the innermost
  // function.
  int64_t throughSpin = 0;
  for (const RawSample& s : p->samples) {
    ASSERT_EQ(s.values.size(), 2u);
    // The second value is the first turned into time: 3 hits at a period of 10'000'000 ns must
    // read 30'000'000.
    EXPECT_EQ(s.values[1], s.values[0] * p->period);
    ASSERT_FALSE(s.stack.empty());
    byLeaf[FrameFunction(s, 0)] += s.values[0];
    total += s.values[0];
    if (StackHas(s, kSpin)) throughSpin += s.values[0];
  }
  // 0.8 s of processor time at 100 Hz is about 80 samples.
  EXPECT_GE(total, 30);
  EXPECT_LE(total, 200);
  EXPECT_GE(throughSpin * 2, total);
  auto top = std::max_element(byLeaf.begin(), byLeaf.end(),
                              [](const auto& a, const auto& b) { return a.second < b.second; });
  ASSERT_NE(top, byLeaf.end());
  EXPECT_NE(top->first.find(kSpin), std::string::npos) << "top leaf " << top->first;
  // The spin itself never calls the allocator, so any call counted on this thread came
  // from the handler that sampled it (its samples prove it ran here).
  if (Counting()) {
    EXPECT_EQ(mallocsAfter, mallocsBefore);
  }
}

TEST(CpuRecorderTest, CollectStartsANewInterval) {
  auto r = MakeCpuRecorder();
  ASSERT_TRUE(r->Start().ok());
  SpinOnCpuForTest(std::chrono::milliseconds(300));
  auto first = r->Collect();
  auto second = r->Collect();
  r->Stop();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_GT(SumThrough(first.value(), kSpin, 0), 0);
  // Nothing spins between the two calls, so a hit here would mean that Collect handed out the
  // first interval's samples twice.
  EXPECT_EQ(SumThrough(second.value(), kSpin, 0), 0);
  EXPECT_GE(second->timeNanos, first->timeNanos + first->durationNanos);
}

TEST(CpuRecorderTest, OneRecorderHoldsTheTimer) {
  auto a = MakeCpuRecorder();
  auto b = MakeCpuRecorder();
  ASSERT_TRUE(a->Start().ok());
  // A recorder that is already running is refused with the same message as a second one.
  EXPECT_EQ(a->Start().message(), kCpuTimerInUse);
  EXPECT_EQ(b->Start().message(), kCpuTimerInUse);
  a->Stop();
  EXPECT_TRUE(b->Start().ok());
  b->Stop();
}

void ForeignHandler(int) {}

TEST(CpuRecorderTest, AnotherProfilerBlocksStart) {
  struct Case {
    const char* name;
    bool handler;
    bool timer;
  };
  for (const Case& c : {Case{"handler", true, false}, Case{"timer", false, true}}) {
    SCOPED_TRACE(c.name);
    struct sigaction sa {
    }, old{};
    // Each case puts one obstacle in the way: the timer case leaves the signal ignored, and the
    // handler case leaves the timer at zero, which disarms it in the call below.
    sa.sa_handler = c.handler ? ForeignHandler : SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGPROF, &sa, &old), 0);
    itimerval t{}, none{};
    // This timer counts processor time, so an hour of it does not run out during the test: it is
    // armed but sends no signal.
    if (c.timer) t.it_value.tv_sec = t.it_interval.tv_sec = 3600;
    ASSERT_EQ(::setitimer(ITIMER_PROF, &t, nullptr), 0);

    auto r = MakeCpuRecorder();
    EXPECT_EQ(r->Start().message(), kCpuTimerInUse);

    // The timer goes off before the old handler comes back, since SIGPROF under its default action
    // would end the process.
    ASSERT_EQ(::setitimer(ITIMER_PROF, &none, nullptr), 0);
    ASSERT_EQ(::sigaction(SIGPROF, &old, nullptr), 0);
  }
}

TEST(CpuRecorderTest, StopRestoresTheHandlerAndTimerBefore) {
  struct sigaction ignore {
  }, old{};
  // Ignoring differs from the default action, so the check below can tell a restored handler from
  // one that was merely reset.
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGPROF, &ignore, &old), 0);
  auto r = MakeCpuRecorder();
  ASSERT_TRUE(r->Start().ok());
  SpinOnCpuForTest(std::chrono::milliseconds(50));
  r->Stop();
  struct sigaction now {};
  // One call puts back the handler from before the test and reads out what Stop left.
  ASSERT_EQ(::sigaction(SIGPROF, &old, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_EQ(now.sa_flags & SA_SIGINFO, 0);
  itimerval t{};
  ASSERT_EQ(::getitimer(ITIMER_PROF, &t), 0);
  EXPECT_EQ(t.it_value.tv_sec, 0);
  EXPECT_EQ(t.it_value.tv_usec, 0);
  EXPECT_EQ(t.it_interval.tv_usec, 0);
}

TEST(CpuRecorderTest, ASignalPendingAtStopIsDiscarded) {
  // The signal's default action ends the process: one still pending when Stop restores it
  // must not be delivered. Blocking the signal before Start (the recorder's reader thread
  // inherits the mask) keeps one pending; the child exits cleanly only if Stop dropped it.
  EXPECT_EXIT(
      {
        sigset_t prof;
        sigemptyset(&prof);
        sigaddset(&prof, SIGPROF);
        ::pthread_sigmask(SIG_BLOCK, &prof, nullptr);
        auto r = MakeCpuRecorder();
        if (!r->Start().ok()) std::_Exit(3);
        ::kill(::getpid(), SIGPROF);
        r->Stop();
        ::pthread_sigmask(SIG_UNBLOCK, &prof, nullptr);
        struct sigaction now {};
        ::sigaction(SIGPROF, nullptr, &now);
        std::_Exit(now.sa_handler == SIG_DFL ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plx::prof::testing
