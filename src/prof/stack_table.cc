/*
 * Unwinds the calling thread and uses the resulting addresses as the key of a map that adds up
 * counts and values per stack. Add unwinds before it takes mu_, so the lock covers just the map
 * update; Samples copies the totals out under the same lock.
 */
#include "prof/stack_table.h"

#include <execinfo.h>

namespace plx::prof {

std::vector<uintptr_t> CallerStack(uintptr_t from) {
  void* frames[kMaxStackDepth];
  // The limit of 64 includes this function's own frame and those skipped below, so a very deep
  // stack loses its outermost callers.
  const int n = ::backtrace(frames, kMaxStackDepth);
  int first = 0;
  while (first < n && reinterpret_cast<uintptr_t>(frames[first]) != from) ++first;
  if (first == n) first = 0;
  std::vector<uintptr_t> out;
  for (int i = first; i < n; ++i) out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
  if (!out.empty()) out[0] -= 1;
  return out;
}

void WarmUnwinder() {
  static const bool warmed = [] {
    void* frames[1];
    ::backtrace(frames, 1);
    return true;
  }();
  (void)warmed;
}

void StackTable::Add(uintptr_t from, int64_t count, int64_t value) {
  std::vector<uintptr_t> stack = CallerStack(from);
  std::lock_guard<std::mutex> lock(mu_);
  Totals& t = table_[std::move(stack)];
  t.count += count;
  t.value += value;
}

std::vector<RawSample> StackTable::Samples(bool withValue) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<RawSample> out;
  out.reserve(table_.size());
  for (const auto& [stack, t] : table_) {
    RawSample s;
    s.stack = stack;
    s.values = withValue ? std::vector<int64_t>{t.count, t.value} : std::vector<int64_t>{t.count};
    out.push_back(std::move(s));
  }
  return out;
}

void StackTable::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  table_.clear();
}

}  // namespace plx::prof
