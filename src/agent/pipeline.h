// Pipeline: the running agent's queues and tasks. Start creates every queue with its
// capacity and starts every task of the task table, each on a thread of its own whose
// body runs under the robust runner (proc::Run) with the shared run options; Shutdown is
// the routine the signal handler runs on a stop signal: it closes the listeners, lets the
// accumulation loop save its state, lets the dispatcher deliver what is pending, waits for
// the sender, then stops the one-second ticker and waits until every subscriber has left,
// naming each step in the stage slot before it waits.
//
// The tasks, in start order: check-in loop, events, tick spreader, dispatcher, sender,
// the open listeners (text, binary UDP, Unix), accumulation loop. Then the status socket,
// if one is set: a failure to open it is logged as a warning and the agent runs on. The
// shutdown closes the status socket first, before anything it reports on goes away.
//
// The accumulation loop says when its last matrix is on `outbound`; the shutdown waits for
// that (bounded, stage "accumulateDelivered") before it closes `closeDispatch`, so a minute
// still being cut when the stop comes reaches the dispatcher before its final delivery.
//
// Ownership: the pipeline owns its queues, the pending list and the ticker (give it the only
// handle: the shutdown joins the ticker's task), and shares the listeners; it borrows the context,
// which must outlive it. Task threads are detached and refer to the pipeline, so a started pipeline
// must live until the process ends. Threads: Start on the start-up task, once; Shutdown once, from
// the signal handler's task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "accum/accumulation_loop.h"
#include "agent/agent_context.h"
#include "archive/dump.h"
#include "core/chan.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "deliver/dispatcher.h"
#include "deliver/sender.h"
#include "ingest/listeners.h"
#include "metric/observation.h"
#include "proc/robust.h"
#include "proc/signals.h"
#include "status/agent_stats.h"
#include "status/status_report.h"
#include "status/status_server.h"
#include "ticker/ticker.h"

namespace plx::agent {

// Queue capacities.
inline constexpr size_t kIncomingCapacity = 1024;
// The batch pool keeps room for every batch `incoming` can hold, so that a full queue
// drained by the loop comes back to the listeners without an allocation.
static_assert(metric::kMaxSpentBatches == kIncomingCapacity);
inline constexpr size_t kOutboundCapacity = 1024;
inline constexpr size_t kDispatchCapacity = 2;
inline constexpr size_t kEventsCapacity = 10;
inline constexpr size_t kSendTickCapacity = 1;
// `retries` holds the whole backlog and two more.
inline constexpr size_t kRetriesExtra = 2;

// Events task.
inline constexpr std::chrono::seconds kDurableEventRetryInterval{30};
inline constexpr std::chrono::seconds kEventThrottlePeriod{3600};
// Check-in time-outs of the watched tasks.
inline constexpr std::chrono::seconds kDispatcherCheckinTimeout{180};
inline constexpr std::chrono::seconds kSenderCheckinTimeout{180};
inline constexpr std::chrono::seconds kAccumulateCheckinTimeout{10};
// The tick spreader's period in seconds.
inline constexpr int64_t kSendPeriodSeconds = 60;
// Pause at the start of the shutdown, before the listeners are closed.
inline constexpr std::chrono::milliseconds kShutdownPause{300};
// The stage names reported when the shutdown outlasts its budget.
inline constexpr char kStageTicker[] = "oneSec";
// Waiting for the accumulation loop to put its last matrices on `outbound`.
inline constexpr char kStageAccumulateDelivered[] = "accumulateDelivered";
// How long the shutdown waits for that before the dispatcher makes its final delivery
// anyway. A minute being cut when the stop comes takes about a second per million keys;
// with the pause before it, this leaves more than half the 5.5 s exit budget for the
// final delivery, the sender and the state file.
inline constexpr std::chrono::milliseconds kAccumulateDeliveredWait{2500};

struct PipelineSettings {
  uint64_t hostId = 0;
  std::string apiToken;
  int64_t maxQueryMetrics = 0;
  accum::AccumulationSettings accumulation;
  archive::DumpSettings dump;
  proc::RunOptions run;
  // The listeners' addresses as configured, for the status document.
  ingest::ListenerUris listenerUris;
  // The status socket's path; empty: no status socket.
  std::string statusSocket;
};

// kBackground: work that may wait (building, packing and posting the minute's units) runs
// core::kBackgroundNiceSteps below the rest, so that on a busy core it yields to the
// listeners and the accumulation loop, whose input the kernel drops when they fall behind.
enum class TaskPriority { kNormal, kBackground };

// Runs `body` under the robust runner on a new detached thread, at `priority` (the threads
// it starts inherit it); each run is counted in `stats` when it is given. The test build
// may inject a failure at the start of each run through PlxTaskRunHook (see below).
void StartRobustTask(const std::string& name, std::function<void()> body,
                     const proc::RunOptions& options, status::AgentStats* stats = nullptr,
                     TaskPriority priority = TaskPriority::kNormal);

class Pipeline {
 public:
  Pipeline(PipelineSettings settings, AgentContext& context, ingest::Listeners listeners,
           std::shared_ptr<ticker::Ticker> oneSec);
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Creates the queues and starts every task. Once only.
  void Start();
  // The shutdown routine; returns true once the pipeline has stopped.
  bool Shutdown(int sig, proc::StageSlot& stage);
  // The status document as of now. Safe from any task while the pipeline runs (before
  // Shutdown): it reads atomics and copies under short locks.
  std::string StatusJson();

 private:
  using Done = core::Chan<core::Unit>;

  void StartStatusServer();
  // The accumulation loop's `delivered`: opens the latch below.
  void NoteAccumulateDelivered();
  // Waits on the context's clock until the latch is open or `limit` has passed; true when
  // it opened.
  bool AwaitAccumulateDelivered(std::chrono::nanoseconds limit);
  std::vector<ingest::ListenerCounts> ListenerTotals() const;
  void StartListenerTask(const std::string& name, const std::shared_ptr<ingest::Server>& server,
                         bool binary, const std::shared_ptr<Done>& exited);

  const PipelineSettings settings_;
  AgentContext& ctx_;
  const ingest::Listeners listeners_;
  // Released (its task joined) once every subscriber has left at the shutdown.
  std::shared_ptr<ticker::Ticker> oneSec_;
  std::atomic<bool> started_{false};

  // The queues, in the order they are created.
  std::unique_ptr<accum::IncomingChan> incoming_;
  std::unique_ptr<accum::OutboundChan> outbound_;
  deliver::PendingList pending_;
  std::unique_ptr<deliver::UnitChan> dispatch_;
  std::unique_ptr<deliver::UnitChan> retries_;
  std::unique_ptr<deliver::EventChan> events_;
  std::unique_ptr<deliver::SendTickChan> sendTick_;
  std::shared_ptr<Done> sendRandomTicksExited_;
  std::unique_ptr<deliver::SignalChan> closeDispatch_;
  std::shared_ptr<Done> senderExited_;
  std::shared_ptr<Done> asExited_;
  std::shared_ptr<Done> asGobExited_;
  std::shared_ptr<Done> asUnixGobExited_;
  // Open once the accumulation loop has put its last matrix on `outbound`.
  core::Mutex deliveredMu_;
  core::CondVar deliveredCv_;
  bool accumulateDelivered_ PLX_GUARDED_BY(deliveredMu_) = false;

  // What outlives a rerun of a task body: the self-metrics' totals and the sender's
  // last-success mark.
  accum::SelfMetricTotals totals_;
  deliver::SuccessMark senderMark_{0};

  // What the status socket reports that no other part keeps.
  status::AgentStats stats_;
  status::InputRates rates_;
  std::unique_ptr<status::StatusServer> status_;
};

// The archive settings of the agent's options (an empty dump-endpoint keeps the archive's
// own region).
archive::DumpSettings DumpSettingsFor(const std::string& bucket, const std::string& key,
                                      const std::string& secret, const std::string& endpoint,
                                      const std::string& apiUri, const std::string& token,
                                      uint64_t hostId);

// An archiver that uploads on the calling task and returns when the upload is done.
deliver::Archiver ArchiveNow(archive::DumpSettings settings);

}  // namespace plx::agent

// Called by StartRobustTask at the start of every run of a task body, with the task's
// name. Defined only by the test build of the program (weak: absent in the product); it
// may throw to make the run fail.
extern "C" void PlxTaskRunHook(const char* task) __attribute__((weak));

// Called on the snapshot worker before each minute snapshot, with the snapshot's time in
// Unix seconds. Defined only by the test build of the program (weak: absent in the
// product); it may hold the snapshot in flight for a while.
extern "C" void PlxSnapshotHook(uint32_t at) __attribute__((weak));
