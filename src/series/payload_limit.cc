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

}  // namespace plx::series
