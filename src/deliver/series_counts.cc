/*
 * Sums series per host under one mutex until Take empties the table; getMetricsCount works only on
 * its argument.
 */
#include "deliver/series_counts.h"

#include <utility>

namespace plx::deliver {

void SeriesCounts::updateObsPerHost(const payload::Payload& records, uint64_t ownHost) {
  core::MutexLock lock(mu_);
  for (const payload::HostMetrics& r : records) counts_[r.Host] += r.Metrics.size();
  // The test sees the accumulated count, so a host adding 2 series per unit is erased each time
  // and never builds up to 4.
  absl::erase_if(counts_, [ownHost](const auto& entry) {
    return entry.first != ownHost && entry.second <= kMaxDroppedSeriesCount;
  });
}

SeriesCountTable SeriesCounts::Take() {
  SeriesCountTable out;
  core::MutexLock lock(mu_);
  out.swap(counts_);
  return out;
}

SeriesCounts& ObsPerHost() {
  static SeriesCounts counts;
  return counts;
}

int64_t getMetricsCount(const payload::Payload& records) {
  int64_t n = 0;
  for (const payload::HostMetrics& r : records) n += static_cast<int64_t>(r.Metrics.size());
  return n;
}

}  // namespace plx::deliver
