#include "prof/stack_table.h"

#include <execinfo.h>

namespace plx::prof {

std::vector<uintptr_t> CallerStack(int skip) {
  void* frames[kMaxStackDepth];
  const int n = ::backtrace(frames, kMaxStackDepth);
  std::vector<uintptr_t> out;
  // Frame 0 is this function.
  for (int i = skip + 1; i < n; ++i) out.push_back(reinterpret_cast<uintptr_t>(frames[i]));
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

void StackTable::Add(int skip, int64_t count, int64_t value) {
  std::vector<uintptr_t> stack = CallerStack(skip + 1);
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
