// WaitGroup: counts running tasks; Wait blocks until the count is back at zero.
// Safe from any thread. Done without a matching Add is a programming error.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/error.h"

namespace plx::ingest {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
  }
  void Done() {
    std::lock_guard lk(mu_);
    if (count_ <= 0) throw core::ProgrammingError("negative wait group counter");
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace plx::ingest
