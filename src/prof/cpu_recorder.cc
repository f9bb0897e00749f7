/*
 * Samples where the process spends CPU time. A SIGPROF handler pushes interrupted stacks into one
 * process-wide ring, a reader thread moves them into a map of counts per stack, and Collect swaps
 * that map out and turns it into a profile. The ring pointer and the claim flag are globals
 * because a signal handler has no object to work from. Start goes claim, ring, handler, timer,
 * reader; Stop silences the timer before it takes the rest apart.
 */
#include "prof/cpu_recorder.h"

#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <thread>
#include <vector>

#include "core/errno_text.h"
#include "core/mutex.h"
#include "core/thread_start.h"
#include "prof/sample_ring.h"
#include "prof/stack_capture.h"

namespace plx::prof {

namespace {

// Room for 20 s of samples at the default rate on one busy core, or 100 ms on 200 cores:
// the reader empties it every 100 ms.
constexpr size_t kRingSlots = 2048;
constexpr std::chrono::milliseconds kDrainEvery{100};

// The ring the handler fills; null while no recorder runs. The ring is created once and
// never freed, so a handler that loaded the pointer just before Stop still writes into
// valid memory.
std::atomic<SampleRing*> gRing{nullptr};
// Whether a recorder holds the timer.
std::atomic<bool> gClaimed{false};

SampleRing& TheRing() {
  static SampleRing* ring = new SampleRing(kRingSlots);
  return *ring;
}

void OnProfSignal(int, siginfo_t*, void* ucontext) {
  // The signal can land between a failing call and the interrupted code's look at errno, so the
  // value has to survive the handler.
  const int savedErrno = errno;
  // Pairs with the release store in Start: a handler that sees the pointer also sees the finished
  // ring.
  if (SampleRing* ring = gRing.load(std::memory_order_acquire)) {
    uintptr_t frames[SampleRing::kMaxDepth];
    int n = CaptureInterruptedStack(frames, SampleRing::kMaxDepth, InterruptedPc(ucontext));
    ring->Push(frames, n);
  }
  errno = savedErrno;
}

// A leftover interval counts as armed even when it_value is zero and the timer is stopped, so
// Start takes the timer over only when all four fields are zero.
bool TimerArmed(const itimerval& t) {
  return t.it_value.tv_sec != 0 || t.it_value.tv_usec != 0 || t.it_interval.tv_sec != 0 ||
         t.it_interval.tv_usec != 0;
}

// With SA_SIGINFO set the function is in sa_sigaction, which may share storage with sa_handler, so
// the flag is tested before sa_handler is read. Default and ignored both count as free.
bool HandlerInstalled(const struct sigaction& sa) {
  if (sa.sa_flags & SA_SIGINFO) return true;
  return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

class CpuRecorder final : public Recorder {
 public:
  // A zero or negative rate becomes the default, which also keeps the divisions by hz_ away from
  // zero.
  CpuRecorder(core::Clock& clock, int hz) : clock_(clock), hz_(hz > 0 ? hz : kDefaultCpuHz) {}
  ~CpuRecorder() override { Stop(); }

  core::Error Start() override {
    if (running_) return core::Error(kCpuTimerInUse);
    bool expected = false;
    // Of two recorders starting at once only one gets past this exchange. Each failure below has
    // to give the claim back, directly or through Stop, or no recorder could start again.
    if (!gClaimed.compare_exchange_strong(expected, true)) return core::Error(kCpuTimerInUse);
    struct sigaction current {};
    itimerval currentTimer{};
    // A null new action only reads the current one. The claim covers recorders of this class
    // alone; this check finds a handler or timer set up by other code.
    if (::sigaction(SIGPROF, nullptr, &current) != 0 ||
        ::getitimer(ITIMER_PROF, &currentTimer) != 0 || HandlerInstalled(current) ||
        TimerArmed(currentTimer)) {
      gClaimed.store(false);
      return core::Error(kCpuTimerInUse);
    }
    WarmUpStackCapture();
    SampleRing& ring = TheRing();
    ring.Drain([](const uintptr_t*, int) {});  // leftovers of an earlier recorder
    {
      core::MutexLock lock(mu_);
      counts_.clear();
      stopping_ = false;
    }
    intervalStart_ = clock_.Now();
    // The ring is published before the handler goes in, and the handler before the timer is armed:
    // SIGPROF's default action would end the process.
    gRing.store(&ring, std::memory_order_release);

    struct sigaction sa {};
    sa.sa_sigaction = OnProfSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGPROF, &sa, &oldAction_) != 0) {
      int err = errno;
      gRing.store(nullptr);
      gClaimed.store(false);
      return core::Error("cannot install the cpu profiling handler: " + core::ErrnoText(err));
    }
    // For 100 Hz this is 10000 µs. Above 1000000 Hz the division gives 0, which would disarm the
    // timer, so 1 µs is the floor. The split below is needed because tv_usec must stay under a
    // million: 1 Hz becomes 1 s and 0 µs.
    const long usec = 1000000L / hz_ > 0 ? 1000000L / hz_ : 1;
    itimerval timer{};
    timer.it_interval.tv_sec = usec / 1000000L;
    timer.it_interval.tv_usec = usec % 1000000L;
    timer.it_value = timer.it_interval;
    if (::setitimer(ITIMER_PROF, &timer, &oldTimer_) != 0) {
      int err = errno;
      ::sigaction(SIGPROF, &oldAction_, nullptr);
      gRing.store(nullptr);
      gClaimed.store(false);
      return core::Error("cannot arm the cpu profiling timer: " + core::ErrnoText(err));
    }
    // Set before the reader starts, because Stop returns at once when it is false and could then
    // not undo the handler and timer if the thread fails to start.
    running_ = true;
    core::Result<core::Thread> reader = core::StartThread([this] { ReadLoop(); });
    if (!reader.ok()) {
      Stop();
      return reader.error();
    }
    reader_ = std::move(reader).value();
    return core::Error();
  }

  core::Result<RawProfile> Collect() override {
    // Fetches what has arrived since the reader's last pass, so the profile does not lag by up to
    // 100 ms.
    DrainRing();
    RawProfile p;
    p.sampleTypes = {{"samples", "count"}, {"cpu", "nanoseconds"}};
    p.periodType = {"cpu", "nanoseconds"};
    p.period = 1000000000LL / hz_;
    auto now = clock_.Now();
    p.timeNanos = EpochNanos(intervalStart_);
    p.durationNanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - intervalStart_).count();
    intervalStart_ = now;
    std::map<std::vector<uintptr_t>, int64_t> counts;
    {
      // Only the swap happens under the lock; the samples are built from the local map while the
      // reader goes on counting into the emptied one.
      core::MutexLock lock(mu_);
      counts.swap(counts_);
    }
    p.samples.reserve(counts.size());
    for (auto& [stack, n] : counts) {
      // The values follow the order of sampleTypes. At 100 Hz the period is 10000000 ns, so a
      // stack seen 7 times gets 7 and 70000000.
      p.samples.push_back(RawSample{stack, {n, n * p.period}, {}});
    }
    return p;
  }

  void Stop() override {
    if (!running_) return;
    // Disarm first, then discard any signal already pending (ignoring a signal drops its
    // pending instances) before the previous disposition comes back: were that the
    // default action, a late signal would end the process.
    ::setitimer(ITIMER_PROF, &oldTimer_, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPROF, &ignore, nullptr);
    ::sigaction(SIGPROF, &oldAction_, nullptr);
    gRing.store(nullptr, std::memory_order_release);
    {
      core::MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.NotifyAll();
    if (reader_.joinable()) reader_.join();
    running_ = false;
    // Released last, after the reader is joined: the next recorder uses the same ring, and the old
    // reader must no longer be draining it.
    gClaimed.store(false);
  }

 private:
  void DrainRing() {
    // Collect and the reader thread both come here. Holding the lock for the whole drain keeps the
    // ring to one consumer at a time, besides guarding counts_.
    core::MutexLock lock(mu_);
    TheRing().Drain([this](const uintptr_t* frames, int depth) {
      mu_.AssertHeld();
      ++counts_[std::vector<uintptr_t>(frames, frames + depth)];
    });
  }

  void ReadLoop() {
    while (true) {
      {
        // This scope ends before DrainRing, which takes mu_ itself. A stop request ends the loop
        // without a last drain; what is left in the ring is dropped by the next Start.
        core::MutexLock lock(mu_);
        if (clock_.WaitFor(mu_, wake_, kDrainEvery,
                           [this]() PLX_REQUIRES(mu_) { return stopping_; })) {
          return;
        }
      }
      DrainRing();
    }
  }

  core::Clock& clock_;
  const int hz_;
  bool running_ = false;
  std::chrono::system_clock::time_point intervalStart_;
  struct sigaction oldAction_ {};
  itimerval oldTimer_{};
  core::Thread reader_;

  core::Mutex mu_;
  core::CondVar wake_;
  bool stopping_ PLX_GUARDED_BY(mu_) = false;
  std::map<std::vector<uintptr_t>, int64_t> counts_ PLX_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Recorder> MakeCpuRecorder(core::Clock& clock, int hz) {
  return std::make_unique<CpuRecorder>(clock, hz);
}

}  // namespace plx::prof
