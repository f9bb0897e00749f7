// SnapshotWorker: builds the accumulator's minute snapshots on a thread of its own, so
// that the thread feeding the accumulator only hands it over at the minute boundary and
// goes on taking batches while a million keys are cut into matrices.
//
// While a snapshot is being built the accumulator belongs to the worker. Batches added
// meanwhile are copied into a KeptBatchQueue, each with the second it arrived in, and
// added in arrival order once the accumulator is back. The batch itself goes back to its
// owner at once, so the listeners keep building in recycled storage: kept whole, every
// batch of a long cut would be built anew, a heap block per name, which on a million keys
// takes the listeners several times their usual CPU just when the cut wants the core too.
// The owner works the kept batches off when its input is idle (AddKeptBatch), so that
// while it catches up its input queue stays empty and new batches join the kept ones;
// only at the limit does Add itself add kept batches, a few per new batch. The
// accumulator therefore sees exactly the calls, in the same order and with the same
// times, it would have seen had the snapshot run in place: the same matrices, the same
// state, the same log lines.
//
// Bounded: at most one snapshot is in flight. Start requires the previous result taken
// and every kept batch added (AwaitResult and Drain); MustWait tells the owner that the
// kept batches reached their limit, in bytes (growing with the keys the snapshot cuts)
// or in count (set only by tests), and it should wait for the result before adding more,
// which holds the input back exactly as a snapshot in place would.
//
// Threads: one owner thread makes every call; the worker thread, which runs below the
// process's other threads (kNiceSteps), only runs Snapshot and sends the result on
// Results(), a channel of capacity 1 the owner may Select on. Every result received from
// it, by Select or by AwaitResult, must be followed by Returned.
// Ownership: the accumulator is borrowed and must outlive the worker; the destructor
// waits for a snapshot in flight and joins the thread. The result belongs to the owner.
// Without a thread of its own (the system had none left when the worker was made) every
// snapshot is cut in place by Start, on the owner's thread, and its result waits on
// Results() as usual: the same matrices, only the input waits meanwhile (InPlace).
// Errors: none; Snapshot reports nothing but its matrices and log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "accum/aggregator.h"
#include "accum/kept_batch_queue.h"
#include "core/chan.h"
#include "core/thread_priority.h"
#include "core/thread_start.h"
#include "core/ts.h"
#include "metric/observation.h"
#include "metric/telemetry.h"

namespace plx::accum {

class SnapshotWorker {
 public:
  // Kept batches beyond which the owner waits for the snapshot in flight. By default
  // the count sets no bound of its own: a listener hands over a batch per read, a few
  // datagrams at moderate rates, so any count small enough to matter would make the
  // input wait a fraction of a second into a long snapshot. The bytes bound it instead.
  static constexpr size_t kMaxKeptBatches = std::numeric_limits<size_t>::max();
  // Bytes of kept batches (KeptBytes) beyond which the owner waits, at the least: a
  // second or more of input at the agent's full rate, more than a million keys with a
  // point each take to cut.
  static constexpr size_t kMaxKeptBytes = size_t{128} << 20;
  // And per key in the accumulator at the snapshot's start: a snapshot's time grows
  // with the points it cuts, a minute of one a second for a busy key, and so must the
  // input that may wait for it. About what such a key's minute of points holds, so the
  // batches waiting never hold more than the accumulator itself.
  static constexpr size_t kMaxKeptBytesPerKey = 1024;

  // How far the worker thread lowers its priority (nice steps). A snapshot is work in
  // the background; on a busy core it must yield to the listeners and the owner, or the
  // socket overflows. Input it holds back waits in memory, within the bounds above.
  static constexpr int kNiceSteps = core::kBackgroundNiceSteps;

  struct Result {
    std::vector<metric::ObservationMatrix> matrices;
    bool seenDelayed = false;  // the accumulator's SeenDelayed after this snapshot
  };
  using ResultChan = core::Chan<Result>;

  // Runs on the worker thread before each snapshot, with its time; tests use it to hold a
  // snapshot in flight.
  using BeforeSnapshot = std::function<void(core::Ts at)>;

  explicit SnapshotWorker(Aggregator& aggr, size_t maxKeptBatches = kMaxKeptBatches,
                          BeforeSnapshot beforeSnapshot = nullptr,
                          size_t maxKeptBytes = kMaxKeptBytes);
  ~SnapshotWorker();

  SnapshotWorker(const SnapshotWorker&) = delete;
  SnapshotWorker& operator=(const SnapshotWorker&) = delete;

  // Adds `batch` as having arrived at `now`, or keeps a copy of it for later while a
  // snapshot is in flight or earlier batches still wait. Either way `batch` is the
  // caller's again when Add returns, unchanged, storage and all. When the accumulator is
  // back and the kept batches are at their limit, also adds up to two.
  void Add(std::span<const metric::Observation> batch, uint64_t defaultHost, core::Ts now);
  // The accumulator is back and batches kept during its snapshot still wait.
  bool CatchingUp() const { return !busy_ && !kept_.empty(); }
  // Adds the oldest kept batch; requires CatchingUp().
  void AddKeptBatch();
  // Adds every kept batch. The accumulator must be back (not Busy).
  void Drain();
  // Hands the accumulator over for Snapshot(at). Requires !Busy() and nothing kept.
  void Start(core::Ts at);

  // A snapshot is in flight: the accumulator belongs to the worker.
  bool Busy() const { return busy_; }
  // Busy with as many kept batches, or bytes of them, as allowed.
  bool MustWait() const { return busy_ && AtLimit(); }
  size_t KeptBatches() const { return kept_.size(); }
  // The bytes bound of the snapshot in flight, or of the last one: the larger of
  // maxKeptBytes and kMaxKeptBytesPerKey for each key it started with.
  size_t KeptBytesLimit() const { return keptBytesLimit_; }
  // What the kept batches take in memory (KeptBatchQueue::Bytes).
  size_t KeptBytes() const { return kept_.Bytes(); }

  ResultChan* Results() { return &results_; }
  // Marks the result just received from Results() as taken: the accumulator is back.
  void Returned();
  // Waits for the snapshot in flight and returns its result (Returned included).
  Result AwaitResult();

  // Keys in the accumulator; while a snapshot is in flight, as many as at Start.
  size_t KeyCount() const { return busy_ ? keysAtStart_ : aggr_.KeyCount(); }
  // Snapshots are cut on the owner's thread: the worker got no thread.
  bool InPlace() const { return !thread_.joinable(); }

 private:
  void Work();
  Result Cut(core::Ts at);
  bool AtLimit() const { return kept_.size() >= maxKept_ || kept_.Bytes() >= keptBytesLimit_; }

  Aggregator& aggr_;
  const size_t maxKept_;
  const size_t maxKeptBytes_;
  const BeforeSnapshot beforeSnapshot_;
  bool busy_ = false;
  size_t keysAtStart_ = 0;
  size_t keptBytesLimit_;
  KeptBatchQueue kept_;
  // The batch a kept one is rebuilt in for the accumulator; its names keep their buffers.
  metric::ObservationBatch rebuilt_;
  core::Chan<core::Ts> jobs_{1};
  ResultChan results_{1};
  core::Thread thread_;
};

}  // namespace plx::accum
