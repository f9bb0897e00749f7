/*
 * Passes one aggregator between the owner thread and a worker, with busy_ marking whose it is.
 * Start sets the flag and sends a time through jobs_; the cut comes back through results_, and
 * Returned clears the flag. Batches that arrive in between wait in kept_ and must be drained
 * before the next Start.
 */
#include "accum/snapshot_worker.h"

#include <pthread.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/thread_priority.h"
#include "core/thread_start.h"

namespace plx::accum {

namespace {

// Kept batches added per new batch while the kept ones are at their limit: more than
// one, so the backlog shrinks even when the input never pauses.
constexpr int kCatchUpPerBatch = 2;

}  // namespace

SnapshotWorker::SnapshotWorker(Aggregator& aggr, size_t maxKeptBatches,
                               BeforeSnapshot beforeSnapshot, size_t maxKeptBytes)
    : aggr_(aggr),
      maxKept_(maxKeptBatches),
      maxKeptBytes_(maxKeptBytes),
      beforeSnapshot_(std::move(beforeSnapshot)),
      keptBytesLimit_(maxKeptBytes) {
  // Started last, since Work uses the channels at once. On failure thread_ stays unjoinable, which
  // is what makes Start cut in place.
  core::Result<core::Thread> thread = core::StartThread([this] { Work(); });
  if (thread.ok()) thread_ = std::move(thread).value();
}

SnapshotWorker::~SnapshotWorker() {
  // Closing ends the Recv loop in Work; without it the join would never return.
  jobs_.Close();
  if (thread_.joinable()) thread_.join();
}

void SnapshotWorker::Work() {
  ::pthread_setname_np(::pthread_self(), "snapshot");
  core::LowerThreadPriority(kNiceSteps);
  while (std::optional<core::Ts> at = jobs_.Recv()) results_.Send(Cut(*at));
}

SnapshotWorker::Result SnapshotWorker::Cut(core::Ts at) {
  if (beforeSnapshot_) beforeSnapshot_(at);
  Result r;
  r.matrices = aggr_.Snapshot(at);
  r.seenDelayed = aggr_.SeenDelayed();
  return r;
}

void SnapshotWorker::Add(std::span<const metric::Observation> batch, uint64_t defaultHost,
                         core::Ts now) {
  // An idle aggregator is not enough: while older batches wait, adding this one directly would
  // overtake them.
  if (!busy_ && kept_.empty()) {
    aggr_.Add(batch, defaultHost, now);
    return;
  }
  kept_.Push(batch, defaultHost, now);
  if (busy_ || !AtLimit()) return;
  // With a limit of 10 batches, the tenth push takes two out and leaves 8.
  for (int i = 0; i < kCatchUpPerBatch && !kept_.empty(); ++i) AddKeptBatch();
}

void SnapshotWorker::AddKeptBatch() {
  if (!CatchingUp()) {
    throw core::ProgrammingError("SnapshotWorker::AddKeptBatch with nothing to add");
  }
  const KeptBatchQueue::Taken k = kept_.Pop(rebuilt_);
  aggr_.Add(rebuilt_, k.defaultHost, k.now);
}

void SnapshotWorker::Drain() {
  if (busy_) throw core::ProgrammingError("SnapshotWorker::Drain while a snapshot is in flight");
  while (!kept_.empty()) AddKeptBatch();
}

void SnapshotWorker::Start(core::Ts at) {
  if (busy_ || !kept_.empty()) {
    throw core::ProgrammingError("SnapshotWorker::Start before the last one was taken in");
  }
  // Read before the handover, because the worker changes the aggregator during the cut.
  keysAtStart_ = aggr_.KeyCount();
  // With the default 128 MiB floor, the per-key share takes over above 131072 keys.
  keptBytesLimit_ = std::max(maxKeptBytes_, keysAtStart_ * kMaxKeptBytesPerKey);
  busy_ = true;
  if (thread_.joinable()) {
    jobs_.Send(at);
  } else {
    results_.Send(Cut(at));  // the previous result was taken: there is room
  }
}

void SnapshotWorker::Returned() {
  if (!busy_) throw core::ProgrammingError("SnapshotWorker::Returned without a snapshot");
  busy_ = false;
}

SnapshotWorker::Result SnapshotWorker::AwaitResult() {
  if (!busy_) throw core::ProgrammingError("SnapshotWorker::AwaitResult without a snapshot");
  std::optional<Result> r = results_.Recv();
  Returned();
  return std::move(*r);
}

}  // namespace plx::accum
