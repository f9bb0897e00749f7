// maxMetricsPerPayload: the process-wide bound on the series of one payload and of one
// work unit. It starts at kInitialMaxMetricsPerPayload; the series builder and the
// dispatcher read it, the sender lowers it when the API refuses a unit as too large.
//
// Threads: read and written atomically from any task. Errors: a limit below 1 would let
// no series into a payload; setting one is a programming error.
#pragma once

#include <cstdint>
#include <optional>

namespace plx::series {

inline constexpr int64_t kInitialMaxMetricsPerPayload = 120000;

int64_t GetMaxMetricsPerPayload();
// Precondition: limit >= 1 (ProgrammingError "maxMetricsPerPayload must be at least 1").
void SetMaxMetricsPerPayload(int64_t limit);
// In one atomic step: halves the limit (integer division) when it is above `floor` and
// returns the new limit; returns nullopt and leaves it when it is at or below `floor`.
// Precondition: floor >= 1, so the limit never drops below 1.
std::optional<int64_t> HalveMaxMetricsPerPayloadAbove(int64_t floor);

}  // namespace plx::series
