/*
 * Reads and raises a mutex-guarded limit that starts at one length and can grow once to its
 * capacity.
 */
#include "deliver/aggregator_backlog.h"

namespace plx::deliver {

int64_t aggregatorBacklog::Len() const {
  core::MutexLock lock(mu_);
  return length_;
}

int64_t aggregatorBacklog::Capacity() const {
  core::MutexLock lock(mu_);
  return capacity_;
}

void aggregatorBacklog::Expand(core::Logger& infoLog) {
  int64_t from = 0;
  int64_t to = 0;
  {
    core::MutexLock lock(mu_);
    // Equality returns too, so a second call logs nothing.
    if (length_ >= capacity_) return;
    from = length_;
    to = capacity_;
    length_ = capacity_;
  }
  infoLog.Printf("backlog: resizing from {} to {}", from, to);
}

}  // namespace plx::deliver
