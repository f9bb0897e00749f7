/*
 * Holds one process-wide atomic limit that callers can read, set or halve without a lock.
 */
#include "series/payload_limit.h"

#include <atomic>

#include "core/error.h"

namespace plx::series {
namespace {
std::atomic<int64_t> gMaxMetricsPerPayload{kInitialMaxMetricsPerPayload};
}  // namespace

int64_t GetMaxMetricsPerPayload() {
  return gMaxMetricsPerPayload.load();
}

void SetMaxMetricsPerPayload(int64_t limit) {
  if (limit < 1) throw core::ProgrammingError("maxMetricsPerPayload must be at least 1");
  gMaxMetricsPerPayload.store(limit);
}

// A failed exchange reloads `current`, so the floor is tested again against the newest value. From
// 120000 with floor 1 the result is 60000, and two callers racing each halve once.
std::optional<int64_t> HalveMaxMetricsPerPayloadAbove(int64_t floor) {
  if (floor < 1) throw core::ProgrammingError("maxMetricsPerPayload must be at least 1");
  int64_t current = gMaxMetricsPerPayload.load();
  while (current > floor) {
    if (gMaxMetricsPerPayload.compare_exchange_weak(current, current / 2)) return current / 2;
  }
  return std::nullopt;
}

}  // namespace plx::series
