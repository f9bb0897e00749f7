// AgentStats: the running agent's figures that no other part keeps, written by the tasks
// as they work and read by the status server: keys in the accumulator, units pending in
// the dispatcher, units handed back for a retry, the outcome of the last post, and how
// often each task body has been run by the robust runner.
//
// Ownership: one per process, owned by the pipeline; the tasks borrow it (a null pointer
// in a task's context records nothing). Threads: every member is safe from any task; the
// counters are relaxed atomics and the last post and the run counts sit behind a short
// lock, so a reader never holds a task back.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "core/mutex.h"

namespace plx::status {

struct LastSend {
  bool any = false;  // false before the first post
  bool ok = false;
  std::string error;     // the failure's text when !ok
  int64_t unixTime = 0;  // wall time of the outcome, in seconds
  uint32_t uptime = 0;   // the process uptime counter at the outcome
};

class AgentStats {
 public:
  void SetAccumulatorKeys(uint64_t n) { keys_.store(n, std::memory_order_relaxed); }
  uint64_t AccumulatorKeys() const { return keys_.load(std::memory_order_relaxed); }

  void SetPendingUnits(uint64_t n) { pending_.store(n, std::memory_order_relaxed); }
  uint64_t PendingUnits() const { return pending_.load(std::memory_order_relaxed); }

  void CountRetry() { retries_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Retries() const { return retries_.load(std::memory_order_relaxed); }

  void RecordSend(bool ok, std::string error, int64_t unixTime, uint32_t uptime) PLX_EXCLUDES(mu_);
  LastSend GetLastSend() const PLX_EXCLUDES(mu_);

  // One more run of the named task body.
  void CountRun(const std::string& task) PLX_EXCLUDES(mu_);
  // Restarts per task: its runs after the first, for every task that has run.
  std::map<std::string, uint64_t> Restarts() const PLX_EXCLUDES(mu_);

 private:
  std::atomic<uint64_t> keys_{0};
  std::atomic<uint64_t> pending_{0};
  std::atomic<uint64_t> retries_{0};
  mutable core::Mutex mu_;
  LastSend last_ PLX_GUARDED_BY(mu_);
  std::map<std::string, uint64_t> runs_ PLX_GUARDED_BY(mu_);
};

}  // namespace plx::status
