// AgentContext: what is process-wide in the running agent, built once by the entry
// routine and handed down to the pipeline, so that every task reaches the shared parts
// through one visible object instead of reaching for globals of its own.
//
// It holds the one clock, the API client, the backlog record, the per-host series counts,
// the check-in registry and the payload limit. The last two wrap values their libraries
// keep process-wide (the limit is an atomic read by the series builder, the registry is
// the one behind the check-in package functions); the context only names them.
//
// Ownership: the context refers to, and does not own, everything but the client (shared).
// What it refers to lives until the process ends. Threads: the members are safe from any
// task (each locks or is atomic by itself); the context itself is not changed after start.
#pragma once

#include <cstdint>
#include <memory>

#include "api/client.h"
#include "checkin/checkin.h"
#include "core/clock.h"
#include "deliver/aggregator_backlog.h"
#include "deliver/series_counts.h"
#include "series/payload_limit.h"

namespace plx::agent {

// The process-wide bound on the series of one payload (series::GetMaxMetricsPerPayload).
class PayloadLimit {
 public:
  int64_t Get() const { return series::GetMaxMetricsPerPayload(); }
  // Precondition: limit >= 1.
  void Set(int64_t limit) const { series::SetMaxMetricsPerPayload(limit); }
};

struct AgentContext {
  core::Clock& clock;
  std::shared_ptr<api::Client> client;
  deliver::aggregatorBacklog& backlog;
  deliver::SeriesCounts& seriesCounts;
  checkin::Registry& checkins;
  PayloadLimit payloadLimit;
};

}  // namespace plx::agent
