// Series building: turns one snapshot matrix into payloads of per-host metric series for
// the API, after thinning out query metrics to the top N per category group when
// maxQueryMetrics is above 0, and cuts them into payloads of at most
// maxMetricsPerPayload series.
//
// Only finite values above zero become points: zero, negative and not-a-number values
// carry nothing, and an infinity could not be written into a payload at all, which
// would make the whole work unit unsendable.
//
// Threads: runs on the dispatcher's task; reads maxMetricsPerPayload atomically once per
// call. Errors: none; a key without points is reported on the debug logger and skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "metric/telemetry.h"
#include "payload/records.h"

namespace plx::series {

// Seconds per series interval: a series starts at the minute of its first point.
inline constexpr uint32_t kSeriesIntervalSeconds = 60;

// True for a value that becomes a point: finite and above zero.
bool IsSendableValue(double v);

// The series of one key's points: StartTs is the minute of the first point, X the
// offset of each kept point from it (unsigned 32-bit). No series (nullopt) when there
// are no points; a series whose points are all left out has an empty point list.
std::optional<payload::MetricSeries> SeriesOf(std::string_view name,
                                              std::span<const metric::DataPoint> points);

// Places the hosts' series, in the order given, into payloads of at most `limit` series:
// the room carries over from one host to the next, a host appears at most once per
// payload, and a host's series continue in the next payload when the room runs out.
// Hosts without series are skipped. Precondition: limit >= 1.
std::vector<payload::Payload> SplitPayloads(std::vector<payload::HostMetrics> hosts, int64_t limit);

// The payloads of one matrix. maxQueryMetrics is the option `max-query-metrics`: at 0 or
// below every key gives a series, otherwise FilterTop with the agent's tree picks the
// keys. Each host's series are sorted by name, then StartTs; hosts are placed in
// ascending host ID. debugLog receives debug-level lines.
std::vector<payload::Payload> buildSeries(const metric::ObservationMatrix& matrix,
                                          int64_t maxQueryMetrics, core::Logger& debugLog);

}  // namespace plx::series
