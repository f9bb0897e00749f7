// Dispatcher: the task between the accumulation loop and the sender. It turns every
// matrix from `outbound` into payloads of series, keeps them as work units in the pending
// list (oldest first; a payload merges into the newest unit while that unit has room,
// and a full unit is packed), hands units to the sender on `dispatch` at every tick of
// `sendTick` without ever waiting for it, takes units the sender could not deliver back
// from `retries`, and bounds the list by the backlog limit: when the list is full the
// oldest unit (or a returned one) is archived instead of kept. When `closeDispatch`
// fires it delivers every pending unit, waiting for the sender, and closes `dispatch`.
//
// Shutdown: a matrix already waiting in `outbound`, or a unit already waiting in
// `retries`, when `closeDispatch` fires is taken into the pending list before the final
// delivery, so the minute it holds still reaches the sender. What arrives after that is
// dropped with a warning (the sender's queue is closed by then). When the task ends after
// that, it closes `outbound` behind it, so the accumulation loop never waits on a queue
// nobody reads.
//
// Ownership: the dispatcher borrows everything in DispatcherContext, which must outlive
// Run. The pending list belongs to the caller so that it survives a rerun of the task
// body; only this task may touch it.
// Threads: Run runs on the calling task. The backlog record, the series counts and the
// payload size limit are shared with other tasks and locked or atomic by themselves.
// Archiving runs on tasks of its own that are never awaited.
// Errors: a unit that cannot be packed is dropped with a warning; nothing else fails.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string_view>

#include "accum/accumulation_loop.h"
#include "archive/dump.h"
#include "checkin/checkin.h"
#include "core/chan.h"
#include "core/ts.h"
#include "deliver/aggregator_backlog.h"
#include "deliver/pending_unit.h"
#include "deliver/series_counts.h"
#include "payload/records.h"
#include "status/agent_stats.h"

namespace plx::deliver {

using PendingList = std::list<deliver::PendingUnit>;
using SendTickChan = core::Chan<core::Ts>;
using UnitChan = core::Chan<deliver::PendingUnit>;
using SignalChan = core::Chan<core::Unit>;

// Empty ticks in a row from which the dispatcher reports itself unhealthy.
inline constexpr uint32_t kEmptyTicksUnhealthy = 3;

// Starts archiving the series of a unit that is given up on and returns at once;
// `caller` names the path that gave up in the archive's log line.
using Archiver = std::function<void(payload::Payload series, std::string_view caller)>;

// The product's archiver: each call runs archive::TimedDumpToS3 with `settings` on a
// task of its own, which owns the series and is never awaited.
Archiver ArchiveInBackground(archive::DumpSettings settings);

struct DispatcherSettings {
  uint64_t hostId = 0;          // option host-id
  int64_t maxQueryMetrics = 0;  // option max-query-metrics
};

struct DispatcherContext {
  SendTickChan& sendTick;
  accum::OutboundChan& outbound;
  PendingList& pending;
  UnitChan& dispatch;
  UnitChan& retries;
  SignalChan& closeDispatch;
  checkin::State& health;
  deliver::aggregatorBacklog& backlog;
  deliver::SeriesCounts& seriesCounts;
  deliver::Packer pack;      // the metrics endpoint's payload packer
  deliver::Unpacker unpack;  // its inverse, to archive a packed unit
  Archiver archive;
  // Where the pending list's length is published after each change; null: nowhere.
  status::AgentStats* stats = nullptr;
};

class Dispatcher {
 public:
  Dispatcher(DispatcherSettings settings, DispatcherContext context);

  // Runs until the tick after `closeDispatch` fired, or until `sendTick` is closed.
  // `dispatch` is closed on every way out.
  void Run();

  // Queues one payload: merged into the newest unit when it fits, else a unit of its
  // own; with the list at the backlog limit the oldest unit is archived first.
  void queuePending(payload::Payload payload);
  // Puts a returned unit back at the front, or archives it when the list is full.
  void pushToFront(deliver::PendingUnit unit);

 private:
  void OnMatrix(const metric::ObservationMatrix& matrix);
  void OnTick();
  // Takes what waits in `outbound` and `retries` now, delivers every pending unit and
  // closes `dispatch`.
  void Close();
  void CloseDispatch();
  // At the end after closing: closes `outbound` (null: already seen closed) and drops
  // what still waits in it.
  void EndOutbound(accum::OutboundChan* outbound);
  void PublishPending();

  const DispatcherSettings settings_;
  DispatcherContext ctx_;
  bool closing_ = false;
  bool dispatchClosed_ = false;
  uint32_t emptyTicks_ = 0;
};

}  // namespace plx::deliver
