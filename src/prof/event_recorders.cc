/*
 * Records waits reported by two process-wide hooks, each into a stack table of its own. One
 * Recorder class serves both and is given the table, the function that sets or removes the hook,
 * and the period. Start clears the table before it installs the hook, and Stop removes the hook
 * before it clears.
 */
#include "prof/event_recorders.h"

#include <algorithm>
#include <chrono>

#include "core/chan.h"
#include "core/mutex.h"
#include "core/thread_random.h"
#include "prof/stack_table.h"

namespace plx::prof {

namespace {

// Global because the hooks are plain functions with no recorder to reach.
StackTable gBlockTable;
StackTable gMutexTable;

// Recorded stacks start where the hook returns to, inside the waiting primitive.

__attribute__((noinline)) void OnBlocking(core::ChanWait, std::chrono::nanoseconds waited) {
  // A 4 ns wait is kept 4 times in 10 and then adds 10 ns, which averages to 4; a 25 ns wait is
  // always kept and adds 25.
  if (!SampleBlockingWait(waited, core::ThreadRandom())) return;
  // A sampled wait shorter than the rate stands for rate/waited such waits.
  gBlockTable.Add(reinterpret_cast<uintptr_t>(__builtin_return_address(0)), 1,
                  std::max(waited, kBlockRate).count());
}

__attribute__((noinline)) void OnContention(const core::Mutex*, std::chrono::nanoseconds waited) {
  if (!SampleContention(core::ThreadRandom())) return;
  // One event in ten is kept, so a 300 ns wait adds 10 contentions and 3000 ns.
  gMutexTable.Add(reinterpret_cast<uintptr_t>(__builtin_return_address(0)), kMutexFraction,
                  waited.count() * kMutexFraction);
}

class EventRecorder final : public Recorder {
 public:
  EventRecorder(StackTable& table, void (*install)(bool), int64_t period)
      : table_(table), install_(install), period_(period) {}
  ~EventRecorder() override {
    // A recorder that never started must not remove the hook or clear the table, as another one
    // may be using them.
    if (started_) Stop();
  }

  core::Error Start() override {
    WarmUnwinder();
    table_.Clear();
    startNanos_ = EpochNanos(std::chrono::system_clock::now());
    install_(true);
    started_ = true;
    return core::Error();
  }

  core::Result<RawProfile> Collect() override {
    RawProfile p;
    p.sampleTypes = {{"contentions", "count"}, {"delay", "nanoseconds"}};
    p.periodType = {"contentions", "count"};
    p.period = period_;
    p.timeNanos = startNanos_;
    p.durationNanos = EpochNanos(std::chrono::system_clock::now()) - startNanos_;
    p.samples = table_.Samples(true);
    return p;
  }

  void Stop() override {
    install_(false);
    table_.Clear();
    started_ = false;
  }

 private:
  StackTable& table_;
  void (*install_)(bool);
  int64_t period_;
  int64_t startNanos_ = 0;
  bool started_ = false;
};

}  // namespace

bool SampleBlockingWait(std::chrono::nanoseconds waited, uint64_t random) {
  if (waited >= kBlockRate) return true;
  if (waited <= std::chrono::nanoseconds::zero()) return false;
  // For a 4 ns wait the remainders 0 to 3 out of 10 pass. Zero and negative waits are turned away
  // above, before the cast to unsigned could make a negative one huge.
  return random % static_cast<uint64_t>(kBlockRate.count()) < static_cast<uint64_t>(waited.count());
}

bool SampleContention(uint64_t random) {
  return random % static_cast<uint64_t>(kMutexFraction) == 0;
}

std::unique_ptr<Recorder> NewBlockRecorder() {
  return std::make_unique<EventRecorder>(
      gBlockTable, [](bool on) { core::SetBlockingHook(on ? &OnBlocking : nullptr); },
      kBlockRate.count());
}

std::unique_ptr<Recorder> NewMutexRecorder() {
  return std::make_unique<EventRecorder>(
      gMutexTable, [](bool on) { core::SetContentionHook(on ? &OnContention : nullptr); },
      kMutexFraction);
}

}  // namespace plx::prof
