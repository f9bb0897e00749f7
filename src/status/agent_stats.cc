/*
 * Keeps the outcome of the last post and the run count of each task behind one mutex, and hands
 * readers copies.
 */
#include "status/agent_stats.h"

#include <utility>

namespace plx::status {

void AgentStats::RecordSend(bool ok, std::string error, int64_t unixTime, uint32_t uptime) {
  core::MutexLock lk(mu_);
  last_ = LastSend{true, ok, ok ? std::string() : std::move(error), unixTime, uptime};
}

LastSend AgentStats::GetLastSend() const {
  core::MutexLock lk(mu_);
  return last_;
}

void AgentStats::CountRun(const std::string& task) {
  core::MutexLock lk(mu_);
  ++runs_[task];
}

std::map<std::string, uint64_t> AgentStats::Restarts() const {
  core::MutexLock lk(mu_);
  std::map<std::string, uint64_t> out;
  // Cannot wrap below zero: an entry is created only by CountRun, which raises it to at least 1
  // under the same lock.
  for (const auto& [task, runs] : runs_) out[task] = runs - 1;
  return out;
}

}  // namespace plx::status
