// CancelSource / CancelToken: a one-shot cancellation signal handed from the task that
// decides to cancel (the source) to the tasks that must notice (the tokens).
//
// Cancel happens at most once; later calls do nothing. A token answers Cancelled() and
// offers Done(), a Chan<Unit> that is closed on cancel, so a task can wait for
// cancellation inside a Select beside its other queues.
// Ownership: sources and tokens are cheap shared handles on one state; copies see the
// same signal, and the state lives as long as any handle. Destroying a source does not
// cancel. Threads: every operation is safe from any thread.
#pragma once

#include <memory>
#include <utility>

#include "core/chan.h"

namespace plx::core {

class CancelToken {
 public:
  bool Cancelled() const { return done_->Closed(); }

  // Closed when the source cancels; never carries a value.
  const std::shared_ptr<Chan<Unit>>& Done() const { return done_; }

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<Chan<Unit>> done) : done_(std::move(done)) {}

  std::shared_ptr<Chan<Unit>> done_;
};

class CancelSource {
 public:
  CancelSource() : done_(MakeChan<Unit>(0)) {}

  CancelToken Token() const { return CancelToken(done_); }

  // Cancels every token of this source; true for the call that did it.
  bool Cancel() { return done_->Close(); }

  bool Cancelled() const { return done_->Closed(); }

 private:
  std::shared_ptr<Chan<Unit>> done_;
};

}  // namespace plx::core
