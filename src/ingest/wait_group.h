// WaitGroup: counts running tasks; Wait blocks until the count is back at zero.
// Safe from any thread. Done without a matching Add is a programming error.
#pragma once

#include "core/error.h"
#include "core/mutex.h"

namespace plx::ingest {

class WaitGroup {
 public:
  void Add(int n = 1) {
    core::MutexLock lk(mu_);
    count_ += n;
  }
  void Done() {
    core::MutexLock lk(mu_);
    if (count_ <= 0) throw core::ProgrammingError("negative wait group counter");
    if (--count_ == 0) zero_.NotifyAll();
  }
  void Wait() {
    core::MutexLock lk(mu_);
    while (count_ != 0) zero_.Wait(mu_);
  }

 private:
  core::Mutex mu_;
  core::CondVar zero_;
  int count_ PLX_GUARDED_BY(mu_) = 0;
};

}  // namespace plx::ingest
