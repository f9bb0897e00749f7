// AccumulationLoop: the body of the task that owns the accumulator. It removes what an
// interrupted save left beside the state file, restores the accumulator from the state
// file (and deletes that file, so a state is used at most once), adds every batch
// arriving on `incoming`, and on a private one-second ticker adds the agent's
// self-metrics, reports its health, and once a minute, a few seconds after the minute has
// ended, snapshots the finished minutes onto `outbound`. When `incoming` is
// closed it saves the accumulator to the state file (a new file renamed over the old one
// once complete) and returns.
//
// Ownership: the loop borrows every collaborator in AccumulationContext; they must
// outlive Run. The accumulator and the loop-local counters live only inside Run, so a
// rerun after a failure starts afresh; SelfMetricTotals belong to the caller because they
// describe the process, not one run.
// Threads: Run runs on the calling task and is the only user of the accumulator, apart
// from the minute snapshot: that is built on a worker thread the loop owns
// (accum::SnapshotWorker), one at a time, while the loop goes on taking batches; they are
// added once the accumulator is back, so the snapshot's matrices, log lines and the state
// saved are those of a snapshot built in place. The loop itself sends the matrices on
// `outbound`, in order; at the end it waits for a snapshot in flight, delivers it, tells
// `delivered`, and only then saves. The
// backlog record and the series counts are shared with other tasks and locked by
// themselves. Sends on `outbound` wait for room, so a stalled dispatcher holds the loop
// back instead of losing a matrix.
// Errors: failures of restoring and saving are logged (process-wide logger) and never end
// the loop early.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "accum/snapshot_worker.h"
#include "api/client.h"
#include "checkin/checkin.h"
#include "core/chan.h"
#include "core/clock.h"
#include "deliver/aggregator_backlog.h"
#include "deliver/series_counts.h"
#include "metric/observation.h"
#include "metric/telemetry.h"
#include "status/agent_stats.h"
#include "ticker/ticker.h"

namespace plx::accum {

using IncomingChan = core::Chan<metric::ObservationBatch>;
using OutboundChan = core::Chan<metric::ObservationMatrix>;

// Self-metric names.
inline constexpr std::string_view kBeaconMetric = "agents.plx_aggregator.beacon";
inline constexpr std::string_view kMetricsSeenMetric = "agents.plx_aggregator.metrics_seen";
inline constexpr std::string_view kOwnRequestsMetric = "agents.plx_aggregator.api.total.req_count";
inline constexpr std::string_view kAllRequestsMetric = "agents.all.api.total.req_count";
inline constexpr std::string_view kAllBytesSentMetric = "agents.all.api.total.bytes_sent";
inline constexpr std::string_view kOwnBytesSentMetric =
    "agents.plx_aggregator.api.total.bytes_sent";
inline constexpr std::string_view kMetricsBytesSentMetric =
    "agents.plx_aggregator.api.metrics.bytes_sent";

// The API statistics key of the metrics endpoint.
inline constexpr std::string_view kMetricsEndpointKey = "metrics";

// Name prefixes of metrics whose samples arrive late.
inline constexpr std::string_view kDelayedPrefixes[] = {"aws.", "gcp."};

// Seconds without an observation after which the loop reports an error instead of a
// warning (and logs the silence at every multiple of it).
inline constexpr uint32_t kNoMetricsErrorSeconds = 60;

// The loop's private one-second tick source: the queue to read, and how to let it go
// (unsubscribe, then stop the ticker). `release` runs once, when Run ends.
struct SnapshotTicks {
  std::shared_ptr<ticker::TickChan> ticks;
  std::function<void()> release;
};
using SnapshotTickerFactory = std::function<SnapshotTicks(core::Clock&)>;

// The product's tick source: a ticker on `clock` of period 1 s and phase 200 ms with the
// one subscriber "snapshotter".
SnapshotTicks OpenSnapshotTicker(core::Clock& clock);

// API traffic totals as the self-metrics last saw them. They outlive a rerun of the loop.
struct SelfMetricTotals {
  uint64_t previousRequests = 0;
  uint64_t previousMetricsBytes = 0;
  uint64_t sentBytesBase = 0;  // total bytes sent minus metrics bytes, at the last report
};

struct AccumulationSettings {
  uint64_t hostId = 0;                           // option host-id
  uint32_t snapshotBackoff = 5;                  // option snapshot-backoff, seconds
  std::string saveFile = "/tmp/aggregator.dat";  // option save-file
};

struct AccumulationContext {
  IncomingChan& incoming;
  OutboundChan& outbound;
  checkin::State& health;
  // Read by the accumulator for each batch and when a saved state is checked for age, and
  // the private ticker's clock.
  core::Clock& clock;
  deliver::aggregatorBacklog& backlog;
  deliver::SeriesCounts& seriesCounts;
  SelfMetricTotals& totals;
  std::function<api::Stats()> apiStats;
  // Opens the private ticker on `clock`; empty means OpenSnapshotTicker.
  SnapshotTickerFactory openTicker;
  // Where the loop publishes the accumulator's key count each second; null: nowhere.
  status::AgentStats* stats = nullptr;
  // Runs on the snapshot worker before each minute snapshot; empty: nothing. A seam for
  // the test build, which holds a snapshot in flight with it.
  accum::SnapshotWorker::BeforeSnapshot beforeSnapshot = nullptr;
  // Called once `incoming` is closed and the loop's last matrix is on `outbound` (a
  // snapshot in flight included), before the state is saved; empty: nobody is told. The
  // shutdown waits for it before it tells the dispatcher to make its final delivery.
  std::function<void()> delivered = nullptr;
};

class AccumulationLoop {
 public:
  AccumulationLoop(AccumulationSettings settings, AccumulationContext context);

  // Runs until `incoming` is closed and drained, then saves the state and returns.
  void Run();

 private:
  struct RunState;

  // Removes what a save cut short by a kill left beside the state file (its new file,
  // never renamed into place), with a warning naming each file removed.
  void RemoveAbandonedSaves();
  void RestoreState(RunState& rs);
  void SaveState(RunState& rs);
  void AddBatch(RunState& rs, metric::ObservationBatch& batch);
  // Hands a finished snapshot on: raises the backlog limit if it saw a delayed metric and
  // sends its matrices on `outbound`, in order. A matrix that finds `outbound` closed (the
  // dispatcher ended at the shutdown) is dropped with a warning instead of being waited
  // on.
  void DeliverSnapshot(accum::SnapshotWorker::Result snapshot);
  void OnTick(RunState& rs, core::Ts s);
  void PerSecondStep(RunState& rs, core::Ts s);

  const AccumulationSettings settings_;
  AccumulationContext ctx_;
};

}  // namespace plx::accum
