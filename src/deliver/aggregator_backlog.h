// aggregatorBacklog: the backlog limit, how many work units the dispatcher may keep
// pending now (length) and the most it may ever be raised to (capacity). The
// accumulation task raises length to capacity once delayed metrics have been seen.
//
// Threads: every operation takes the record's own mutex, so any task may call any of
// them at any time; readers call Len each time they need the limit. Errors: none.
#pragma once

#include <cstdint>
#include "core/logger.h"
#include "core/mutex.h"

namespace plx::deliver {

class aggregatorBacklog {
 public:
  aggregatorBacklog(int64_t length, int64_t capacity) : length_(length), capacity_(capacity) {}
  aggregatorBacklog(const aggregatorBacklog&) = delete;
  aggregatorBacklog& operator=(const aggregatorBacklog&) = delete;

  int64_t Len() const PLX_EXCLUDES(mu_);
  int64_t Capacity() const PLX_EXCLUDES(mu_);
  // Raises length to capacity when it is below, logging "backlog: resizing from %d to %d"
  // on infoLog (outside the lock); otherwise changes and logs nothing.
  void Expand(core::Logger& infoLog) PLX_EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  int64_t length_ PLX_GUARDED_BY(mu_);
  int64_t capacity_ PLX_GUARDED_BY(mu_);
};

}  // namespace plx::deliver
