#include "core/chan.h"

#include "core/error.h"
#include "core/thread_random.h"

namespace plx::core {

void SetBlockingHook(BlockingHook hook) {
  chan_detail::gBlockingHook.store(hook, std::memory_order_release);
}

namespace chan_detail {

Mutex gMu;
std::atomic<BlockingHook> gBlockingHook{nullptr};

bool WaitFired(Waiter& w, std::optional<std::chrono::steady_clock::time_point> deadline) {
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
    MutexLock lk(gMu);
    for (int k = 0; k < m; ++k)
      if (cases[order[k]]->TryLocked()) return order[k];
    if (!block) return -1;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return -1;

    Waiter w;
    for (int i = 0; i < m; ++i) cases[i]->EnqueueLocked(&w, i);
    timer.Start();
    const bool fired = WaitFired(w, deadline);
    for (int i = 0; i < m; ++i) cases[i]->DequeueLocked(&w);
    if (fired) {
      chosen = w.fired;
      cases[chosen]->Fired(w.closed);
    }
  }
  timer.Report(ChanWait::kSelect);
  return chosen;
}

}  // namespace chan_detail
}  // namespace plx::core
