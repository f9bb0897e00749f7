// Per-host series counts: how many metric series each host contributed to the work
// units handed to the API since the accumulation task last took the table, so that the
// API's byte counters can be shared out among the hosts. getMetricsCount counts the
// series of a payload.
//
// Threads: SeriesCounts guards its table with its own mutex; the dispatcher and the
// sender add to it, the accumulation task takes it. ObsPerHost() is the process-wide
// table, created empty at process initialisation. Errors: none.
#pragma once

#include <cstdint>
#include "absl/container/flat_hash_map.h"
#include "core/mutex.h"
#include "payload/records.h"

namespace plx::deliver {

using SeriesCountTable = absl::flat_hash_map<uint64_t, uint64_t>;

// Entries at or below this count are dropped after each update (the own host excepted).
inline constexpr uint64_t kMaxDroppedSeriesCount = 2;

class SeriesCounts {
 public:
  // Adds every record's number of series to its host, then removes every entry whose
  // count is kMaxDroppedSeriesCount or less, except the one of ownHost (option host-id).
  // Called once per unit, right before the unit is packed.
  void updateObsPerHost(const payload::Payload& records, uint64_t ownHost) PLX_EXCLUDES(mu_);
  // The table as it is now, which is replaced by an empty one in the same step.
  SeriesCountTable Take() PLX_EXCLUDES(mu_);

 private:
  core::Mutex mu_;
  SeriesCountTable counts_ PLX_GUARDED_BY(mu_);
};

// The process-wide per-host series counts.
SeriesCounts& ObsPerHost();

// The total number of series in the records.
int64_t getMetricsCount(const payload::Payload& records);

}  // namespace plx::deliver
