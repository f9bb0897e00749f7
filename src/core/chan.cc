#include "core/chan.h"

#include <random>

#include "core/error.h"

namespace plx::core::chan_detail {

std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}

uint32_t RandomU32() {
  thread_local uint64_t state = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
  }();
  // xorshift64*
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return static_cast<uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 32);
}

int SelectImpl(Case* const* cases, int n, bool block, Deadline deadline) {
  // Random order of polling, so that no ready case starves another.
  constexpr int kMaxCases = 64;
  if (n > kMaxCases) throw ProgrammingError("select with too many cases");
  int order[kMaxCases];
  const int m = n;
  for (int i = 0; i < m; ++i) order[i] = i;
  for (int i = m - 1; i > 0; --i) {
    int j = static_cast<int>(RandomU32() % static_cast<uint32_t>(i + 1));
    std::swap(order[i], order[j]);
  }

  std::unique_lock lk(Mutex());
  for (int k = 0; k < m; ++k)
    if (cases[order[k]]->TryLocked()) return order[k];
  if (!block) return -1;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return -1;

  Waiter w;
  for (int i = 0; i < m; ++i) cases[i]->EnqueueLocked(&w, i);
  bool fired;
  if (deadline) {
    fired = w.cv.wait_until(lk, *deadline, [&] { return w.fired != -1; });
  } else {
    w.cv.wait(lk, [&] { return w.fired != -1; });
    fired = true;
  }
  for (int i = 0; i < m; ++i) cases[i]->DequeueLocked(&w);
  if (!fired) return -1;
  cases[w.fired]->Fired(w.closed);
  return w.fired;
}

}  // namespace plx::core::chan_detail
