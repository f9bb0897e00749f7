#include "core/chan.h"

#include <memory>
#include <vector>

#include "core/error.h"
#include "core/thread_random.h"

namespace plx::core {

void SetBlockingHook(BlockingHook hook) {
  chan_detail::gBlockingHook.store(hook, std::memory_order_release);
}

namespace chan_detail {

Mutex gMu;
std::atomic<BlockingHook> gBlockingHook{nullptr};

namespace {
// The wake-ups this thread decided under gMu and has not delivered yet.
thread_local std::vector<std::shared_ptr<Waiter>> tWakeUps;
}  // namespace

void WakeAfterUnlock(Waiter* w) {
  tWakeUps.push_back(w->shared_from_this());
}

void DeliverWakeUps() {
  if (tWakeUps.empty()) return;
  for (const std::shared_ptr<Waiter>& w : tWakeUps) w->cv.NotifyOne();
  tWakeUps.clear();
}

bool WaitFired(Waiter& w, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Nothing this thread decided may wait behind its own sleep.
  DeliverWakeUps();
  while (w.fired == -1) {
    if (!deadline) {
      w.cv.Wait(gMu);
    } else if (!w.cv.WaitUntil(gMu, *deadline)) {
      return w.fired != -1;  // fired just as the time ran out: it still counts
    }
  }
  return true;
}

int SelectImpl(Case* const* cases, int n, bool block, Deadline deadline) {
  // Random order of polling, so that no ready case starves another.
  constexpr int kMaxCases = 64;
  if (n > kMaxCases) throw ProgrammingError("select with too many cases");
  int order[kMaxCases];
  const int m = n;
  for (int i = 0; i < m; ++i) order[i] = i;
  for (int i = m - 1; i > 0; --i) {
    int j = static_cast<int>(ThreadRandom() % static_cast<uint64_t>(i + 1));
    std::swap(order[i], order[j]);
  }

  WaitTimer timer;
  int chosen = -1;
  {
    ChanLock lk;
    for (int k = 0; k < m; ++k)
      if (cases[order[k]]->TryLocked()) return order[k];
    if (!block) return -1;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return -1;

    auto w = std::make_shared<Waiter>();
    for (int i = 0; i < m; ++i) cases[i]->EnqueueLocked(w.get(), i);
    timer.Start();
    const bool fired = WaitFired(*w, deadline);
    for (int i = 0; i < m; ++i) cases[i]->DequeueLocked(w.get());
    if (fired) {
      chosen = w->fired;
      cases[chosen]->Fired(w->closed);
    }
  }
  timer.Report(ChanWait::kSelect);
  return chosen;
}

}  // namespace chan_detail
}  // namespace plx::core
