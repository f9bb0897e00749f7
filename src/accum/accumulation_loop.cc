#include "accum/accumulation_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "accum/aggregator.h"
#include "accum/snapshot_worker.h"
#include "core/byte_stream.h"
#include "core/errno_text.h"
#include "core/free_memory.h"
#include "log/log.h"
#include "log/logger.h"
#include "ticker/polytick.h"

namespace plx::accum {

namespace {

constexpr uint32_t kMinute = accum::Aggregator::kInterval;

// The accumulator's lines and the backlog's resize line go to the process-wide logger at
// INFO through this stateless value.
log::Logger& InfoLog() {
  static log::Logger logger;
  return logger;
}

metric::Observation Sample(uint64_t host, std::string_view name, uint8_t type, double value,
                           core::Ts ts) {
  metric::Observation o;
  o.Host = host;
  o.Name = std::string(name);
  o.Type = type;
  o.Value = value;
  o.Timestamp = ts;
  return o;
}

// Releases the private ticker on every way out of Run.
class TicksGuard {
 public:
  explicit TicksGuard(std::function<void()> release) : release_(std::move(release)) {}
  ~TicksGuard() {
    if (release_) release_();
  }
  TicksGuard(const TicksGuard&) = delete;
  TicksGuard& operator=(const TicksGuard&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace

SnapshotTicks OpenSnapshotTicker(core::Clock& clock) {
  std::shared_ptr<ticker::Ticker> t =
      ticker::New(std::chrono::seconds(1), std::chrono::milliseconds(200), clock);
  std::shared_ptr<ticker::Subscriber> sub = t->Subscribe("snapshotter");
  SnapshotTicks out;
  out.ticks = sub->C();
  out.release = [t, sub] {
    sub->Unsubscribe();
    t->Stop();
  };
  return out;
}

struct AccumulationLoop::RunState {
  std::unique_ptr<accum::Aggregator> aggr;
  // Releases free memory for the snapshot worker, which runs below this thread, at this
  // thread's priority. Declared before `worker`, which uses it to the end.
  std::unique_ptr<core::FreeMemoryReleaser> releaser;
  // Builds the minute snapshots; every use of the accumulator after the restore goes
  // through it. Declared after `aggr`, so it is joined before the accumulator goes.
  std::unique_ptr<accum::SnapshotWorker> worker;
  uint64_t metricsSeen = 0;
  absl::flat_hash_set<uint64_t> seenHosts;
  uint32_t secondsWithoutMetrics = 0;
  core::Ts lastSnapshot;
};

AccumulationLoop::AccumulationLoop(AccumulationSettings settings, AccumulationContext context)
    : settings_(std::move(settings)), ctx_(std::move(context)) {}

void AccumulationLoop::Run() {
  RunState rs;
  core::Clock& clock = ctx_.clock;
  auto makeAggregator = [&clock] { return std::make_unique<accum::Aggregator>(clock); };
  rs.aggr = makeAggregator();
  RemoveAbandonedSaves();
  RestoreState(rs);
  if (!rs.aggr) rs.aggr = makeAggregator();
  rs.aggr->SetLogger(&InfoLog());
  rs.aggr->SetDelayed({std::begin(kDelayedPrefixes), std::end(kDelayedPrefixes)});
  // Before each snapshot the worker has the releaser hand back what the allocator kept of
  // the last minute's snapshot, series and payloads, long gone by then: it can take a
  // while with a large heap, and there it holds up no input, only the accumulator, whose
  // batches wait.
  rs.releaser = std::make_unique<core::FreeMemoryReleaser>();
  rs.worker = std::make_unique<accum::SnapshotWorker>(
      *rs.aggr, accum::SnapshotWorker::kMaxKeptBatches,
      [releaser = rs.releaser.get(), hook = ctx_.beforeSnapshot](core::Ts at) {
        releaser->Release();
        if (hook) hook(at);
      });
  if (rs.worker->InPlace()) {
    log::Warnln("accumulate: no thread for the snapshots; cutting them on this task");
  }

  SnapshotTicks ticks = ctx_.openTicker ? ctx_.openTicker(clock) : OpenSnapshotTicker(clock);
  TicksGuard release(std::move(ticks.release));

  IncomingChan* incoming = &ctx_.incoming;
  ticker::TickChan* tickChan = ticks.ticks.get();
  metric::ObservationBatch batch;
  bool batchOk = false;
  ticker::Tick tick;
  bool tickOk = false;
  accum::SnapshotWorker::Result snapshot;
  bool snapshotOk = false;
  for (;;) {
    auto onBatch = core::OnRecv(incoming, batch, batchOk);
    auto onTick = core::OnRecv(tickChan, tick, tickOk);
    auto onSnapshot = core::OnRecv(rs.worker->Results(), snapshot, snapshotOk);
    int which;
    if (rs.worker->CatchingUp()) {
      // Batches kept during the last snapshot are added only while nothing else is ready:
      // new batches join them at once, so the input queue (and the socket behind it)
      // stays empty and the kept ones are worked off in the input's pauses.
      which = core::TrySelect(onBatch, onTick, onSnapshot);
      if (which < 0) {
        rs.worker->AddKeptBatch();
        continue;
      }
    } else {
      which = core::Select(onBatch, onTick, onSnapshot);
    }
    if (which == 2) {
      rs.worker->Returned();
      DeliverSnapshot(std::move(snapshot));
      snapshot = {};
    } else if (which == 0) {
      if (!batchOk) {
        log::Println("accumulate: incoming closed; saving state");
        // A minute being cut when the input ended was cut before it: it is delivered as
        // it would have been, and the state saved holds every batch taken meanwhile.
        if (rs.worker->Busy()) DeliverSnapshot(rs.worker->AwaitResult());
        // Nothing more goes on `outbound`: the dispatcher may make its final delivery now,
        // while the state is being saved.
        if (ctx_.delivered) ctx_.delivered();
        rs.worker->Drain();
        SaveState(rs);
        return;
      }
      AddBatch(rs, batch);
      metric::RecycleBatch(std::move(batch));  // the listeners build their next batches in it
    } else if (!tickOk) {
      // The ticker went away under the loop; batches are still taken until the end.
      tickChan = nullptr;
    } else {
      OnTick(rs, core::Ts::FromTime(tick));
    }
  }
}

void AccumulationLoop::RemoveAbandonedSaves() {
  const core::TempFileSweep sweep = core::RemoveAbandonedTempFiles(settings_.saveFile);
  for (const std::string& path : sweep.removed) {
    log::Warnln("accumulate: removed unfinished state file", path);
  }
  if (!sweep.error.ok()) {
    log::Warnln("accumulate: error removing unfinished state files:", sweep.error.message());
  }
}

void AccumulationLoop::RestoreState(RunState& rs) {
  const std::string& path = settings_.saveFile;
  bool restored = false;
  int fd = -1;
  try {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        log::Debugln("state file", path, "not found");
      } else {
        log::Warnln("error reading state file:", "open " + path + ": " + core::ErrnoText(errno));
      }
    } else {
      core::FdReader reader(fd);
      core::Error err = rs.aggr->Load(reader);
      if (!err.ok()) {
        log::Warnln("error loading state:", err.message());
      } else {
        log::Println("loaded state");
        restored = true;
      }
    }
  } catch (const std::exception& e) {
    log::Warnln("PANIC loading state file:", e.what());
    restored = false;
  }
  if (fd >= 0 && ::close(fd) != 0) {
    log::Warnln("error closing state file:", "close: " + core::ErrnoText(errno));
  }
  // A state is used at most once: a restart long after this one must not resurrect it.
  ::unlink(path.c_str());
  if (!restored) rs.aggr.reset();
}

void AccumulationLoop::SaveState(RunState& rs) {
  // The file is written aside and renamed into place once complete, so a failure at any
  // step leaves no truncated state behind. The stage that failed picks the message.
  bool created = false;
  bool saveFailed = false;
  core::Error err = core::WriteFileAtomically(settings_.saveFile, [&](core::ByteWriter& out) {
    created = true;
    core::Error e = rs.aggr->Save(out);
    saveFailed = !e.ok();
    return e;
  });
  if (err.ok()) {
    log::Println("accumulate: saved state");
  } else if (!created) {
    log::Warnln("os.Create() error saving state:", err.message());
  } else if (saveFailed) {
    log::Warnln("aggr.Save() error saving state:", err.message());
  } else {
    log::Warnln("file.Close() error saving state:", err.message());
  }
}

void AccumulationLoop::AddBatch(RunState& rs, metric::ObservationBatch& batch) {
  if (batch.empty()) return;
  rs.metricsSeen += batch.size();
  // Batches mostly come from one sender after another: the set is only touched when the
  // host changes.
  uint64_t last = 0;
  bool any = false;
  for (const metric::Observation& o : batch) {
    if (any && o.Host == last) continue;
    rs.seenHosts.insert(o.Host);
    last = o.Host;
    any = true;
  }
  // Batches kept during a snapshot are bounded: past the limit the input waits for the
  // snapshot, as it would for one built in place.
  if (rs.worker->MustWait()) DeliverSnapshot(rs.worker->AwaitResult());
  rs.worker->Add(batch, settings_.hostId, ctx_.clock.NowTs());
}

void AccumulationLoop::DeliverSnapshot(accum::SnapshotWorker::Result snapshot) {
  if (snapshot.seenDelayed) ctx_.backlog.Expand(InfoLog());
  size_t dropped = 0;
  for (metric::ObservationMatrix& m : snapshot.matrices) {
    if (!ctx_.outbound.Send(std::move(m))) dropped++;
  }
  if (dropped > 0) log::Warnln("accumulate: outbound closed; matrices discarded:", dropped);
}

void AccumulationLoop::OnTick(RunState& rs, core::Ts s) {
  PerSecondStep(rs, s);

  const core::Ts a = s.Sub(settings_.snapshotBackoff);
  if (rs.lastSnapshot >= a.Floor(kMinute)) return;
  // Once `incoming` is closed the shutdown is under way and waits, within its budget, for
  // the loop's last matrix before the dispatcher's final delivery: a cut started now would
  // only hold that back, or miss it. The minute stays in the accumulator instead and goes
  // into the state file.
  if (ctx_.incoming.Closed()) return;

  // The worker cuts the minute while this thread goes on taking batches. One snapshot at
  // a time: one still being built when the next minute is due is waited for, and the
  // batches kept meanwhile are added first, so that each minute is cut from exactly what
  // arrived before it.
  if (rs.worker->Busy()) DeliverSnapshot(rs.worker->AwaitResult());
  rs.worker->Drain();
  rs.worker->Start(a);
  rs.lastSnapshot = a;
}

void AccumulationLoop::PerSecondStep(RunState& rs, core::Ts s) {
  const uint64_t own = settings_.hostId;
  SelfMetricTotals& totals = ctx_.totals;

  const api::Stats stats = ctx_.apiStats ? ctx_.apiStats() : api::Stats{};
  const uint64_t requests = stats.requests;
  const uint64_t bytes = stats.bytes;

  std::vector<metric::Observation> list;
  list.push_back(Sample(own, kBeaconMetric, metric::kTypeGauge, 1, s));
  list.push_back(
      Sample(own, kMetricsSeenMetric, metric::kTypeGauge, static_cast<double>(rs.metricsSeen), s));
  list.push_back(
      Sample(own, kOwnRequestsMetric, metric::kTypeDerivative, static_cast<double>(requests), s));
  list.push_back(Sample(own, kAllRequestsMetric, metric::kTypeCounter,
                        static_cast<double>(requests - totals.previousRequests), s));
  totals.previousRequests = requests;

  uint64_t metricsBytes = 0;
  if (auto it = stats.per_endpoint.find(std::string(kMetricsEndpointKey));
      it != stats.per_endpoint.end()) {
    metricsBytes = it->second;
  }
  double other = static_cast<double>(bytes - metricsBytes - totals.sentBytesBase);

  if (metricsBytes != totals.previousMetricsBytes) {
    const uint64_t d = metricsBytes - totals.previousMetricsBytes;
    totals.previousMetricsBytes = metricsBytes;
    // The metrics endpoint's bytes are shared out among the hosts in proportion to the
    // series each contributed since the last split.
    deliver::SeriesCountTable counts = ctx_.seriesCounts.Take();
    uint64_t n = 0;
    for (const auto& [host, count] : counts) n += count;
    if (n > 0) {
      const double f = static_cast<double>(d) / static_cast<double>(n);
      for (const auto& [host, count] : counts) {
        const double share = static_cast<double>(count) * f;
        if (host == own) {
          other += share;
        } else {
          list.push_back(Sample(host, kAllBytesSentMetric, metric::kTypeCounter, share, s));
        }
        list.push_back(Sample(host, kMetricsBytesSentMetric, metric::kTypeGauge, share, s));
      }
    }
  }

  if (other > 0) {
    totals.sentBytesBase = bytes - metricsBytes;
    list.push_back(Sample(own, kOwnBytesSentMetric, metric::kTypeGauge, other, s));
    list.push_back(Sample(own, kAllBytesSentMetric, metric::kTypeCounter, other, s));
  }

  if (!rs.seenHosts.empty()) {
    for (uint64_t host : rs.seenHosts) {
      if (host != 0 && host != own) {
        list.push_back(Sample(host, kBeaconMetric, metric::kTypeGauge, 1, s));
      }
    }
    rs.seenHosts.clear();
  }

  rs.worker->Add(list, own, ctx_.clock.NowTs());
  // Cheap and safe while a snapshot is being built (the count at hand-over then).
  if (ctx_.stats != nullptr) ctx_.stats->SetAccumulatorKeys(rs.worker->KeyCount());

  if (rs.metricsSeen > 0) {
    ctx_.health.Ok();
    rs.secondsWithoutMetrics = 0;
    rs.metricsSeen = 0;
    return;
  }
  rs.secondsWithoutMetrics++;
  if (rs.secondsWithoutMetrics < kNoMetricsErrorSeconds) {
    ctx_.health.Warn("");
    return;
  }
  ctx_.health.Error("");
  if (rs.secondsWithoutMetrics % kNoMetricsErrorSeconds == 0) {
    log::Warnln("accumulate: no metrics in the past", rs.secondsWithoutMetrics, "seconds");
  }
}

}  // namespace plx::accum
