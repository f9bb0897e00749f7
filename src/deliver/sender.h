// Sender: the task that delivers work units to the metrics endpoint. It takes units one
// at a time from `dispatch`, packs those still raw, posts the packed bytes and sorts every
// failure into one of three outcomes:
//   - the API refused the unit as too large (413): the unit is given up on and archived
//     in the background under "sender", and the per-payload limit is halved while it is
//     above kMinHalvedPayloadLimit;
//   - any other failure while the API has been down (since the last success, or since
//     the start) for at most kRetryWindowSeconds: the unit goes back on `retries`; an
//     "i/o timeout" in that window also puts a connectivity event on `events`;
//   - any other failure after that: the unit is archived at once, on this task, under
//     "sender(tout)", before the next unit is taken.
// A unit that cannot be packed is dropped with a warning.
//
// Ownership: the sender borrows everything in SenderContext, which must outlive Run.
// Threads: Run runs on the calling task. Sends on `retries` and `events` wait for room.
// The series counts and the payload size limit are shared and locked or atomic by
// themselves. Archives started through `archive` are never awaited.
// Errors: none escape; every failure is logged and reported to the check-in state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "api/records.h"
#include "api/types.h"
#include "checkin/checkin.h"
#include "core/chan.h"
#include "core/clock.h"
#include "deliver/dispatcher.h"
#include "deliver/pending_unit.h"
#include "deliver/series_counts.h"
#include "status/agent_stats.h"

namespace plx::deliver {

using EventChan = core::Chan<api::Event>;
// The uptime counter's value at the last successful post; 0 before the first.
using SuccessMark = std::atomic<uint32_t>;

// Failures other than a refused size are retried while the last success (or the start)
// is at most this many seconds ago.
inline constexpr uint32_t kRetryWindowSeconds = 600;
// A refused size halves the per-payload limit only while it is above this value.
inline constexpr int64_t kMinHalvedPayloadLimit = 7500;

inline constexpr char kConnectivityEventType[] = "Intermittent Connectivity to Datacenter!";
inline constexpr char kConnectivityEventMessage[] =
    "Experiencing connection timeouts against API - missing data may result.";

struct SenderSettings {
  uint64_t hostId = 0;  // option host-id
};

struct SenderContext {
  UnitChan& dispatch;
  UnitChan& retries;
  EventChan& events;
  checkin::State& health;
  deliver::SeriesCounts& seriesCounts;
  deliver::Packer pack;      // the metrics endpoint's payload packer
  deliver::Unpacker unpack;  // its inverse, to archive a packed unit
  // Posts packed bytes to the metrics endpoint.
  std::function<api::ApiResult(std::string compressed)> post;
  // Archives in the background and returns at once (a refused size).
  Archiver archive;
  // Archives and returns when the upload is done (the API down too long).
  Archiver archiveNow;
  core::Clock& clock;  // request times and the event's start time
  // The process uptime counter, in whole seconds (at least 1).
  std::function<uint32_t()> uptime;
  // Where the last-success mark is kept. It belongs to the process, not to one run of the
  // task: give the same mark to every rerun, or a rerun would count the API as down since
  // the process started. Null: the sender keeps a mark of its own.
  SuccessMark* lastSuccess = nullptr;
  // Where each post's outcome and each unit handed back for a retry are recorded; null:
  // nowhere.
  status::AgentStats* stats = nullptr;
};

class Sender {
 public:
  Sender(SenderSettings settings, SenderContext context);

  // Runs until `dispatch` is closed and drained. Does not close `retries`.
  void Run();

 private:
  void Deliver(deliver::PendingUnit unit);
  void OnFailure(deliver::PendingUnit unit, const api::ApiResult& result,
                 std::chrono::steady_clock::time_point start);
  std::string Elapsed(std::chrono::steady_clock::time_point start);
  void RecordSend(const api::ApiResult& result, uint32_t uptime);

  const SenderSettings settings_;
  SenderContext ctx_;
  SuccessMark ownMark_{0};
  SuccessMark& lastSuccess_;
};

}  // namespace plx::deliver
