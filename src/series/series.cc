/*
 * Groups a matrix's keys by host, turns each key's points into a series with offsets from a minute
 * start, and cuts the sorted result into bounded payloads. buildSeries drives the path: it selects
 * the entries, calls SeriesOf for each, sorts, and hands the hosts to SplitPayloads. Series are
 * moved rather than copied from stage to stage, so each stage uses up its input.
 */
#include "series/series.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "absl/container/flat_hash_map.h"
#include "core/error.h"
#include "series/categories.h"
#include "series/filter_top.h"
#include "series/payload_limit.h"

namespace plx::series {

// Not-a-number already fails `v > 0`, as does negative infinity; isfinite is there for positive
// infinity.
bool IsSendableValue(double v) {
  return v > 0 && std::isfinite(v);
}

// Expects the points in time order: an offset is an unsigned difference, so a point earlier than
// StartTs would wrap to a huge offset.
std::optional<payload::MetricSeries> SeriesOf(std::string_view name,
                                              std::span<const metric::DataPoint> points) {
  if (points.empty()) return std::nullopt;
  payload::MetricSeries s;
  s.Name = std::string(name);
  const uint32_t t0 = points.front().Timestamp.sec;
  // Rounds down to the minute: a first point at 125 gives 125 - 5 = 120, and a point at 130 then
  // gets offset 10.
  s.StartTs = t0 - t0 % kSeriesIntervalSeconds;
  // Room for every input point (one minute holds at most 60), so the list never grows.
  s.Points.reserve(points.size());
  for (const metric::DataPoint& p : points) {
    if (!IsSendableValue(p.Value)) continue;
    s.Points.push_back(payload::MetricPoint{p.Timestamp.sec - s.StartTs, p.Value});
  }
  return s;
}

std::vector<payload::Payload> SplitPayloads(std::vector<payload::HostMetrics> hosts,
                                            int64_t limit) {
  if (limit < 1) throw core::ProgrammingError("payload limit must be at least 1");
  std::vector<payload::Payload> out;
  // Series that still fit in the last payload. With limit 3 and hosts of 2 and 3 series, the first
  // payload takes 2 + 1 and the second the remaining 2.
  size_t room = 0;
  for (payload::HostMetrics& h : hosts) {
    const size_t total = h.Metrics.size();
    size_t placed = 0;
    while (placed < total) {
      // A payload is opened only when a series is waiting for it, so no payload is ever empty.
      if (room == 0) {
        out.emplace_back();
        room = static_cast<size_t>(limit);
      }
      const size_t take = std::min(room, total - placed);
      // An unsplit host is moved whole, which spares building a new series vector.
      if (placed == 0 && take == total) {
        out.back().push_back(std::move(h));
        room -= take;
        break;  // the whole host went in one piece; h is spent
      }
      payload::HostMetrics part{h.Host, {}};
      auto first = h.Metrics.begin() + static_cast<std::ptrdiff_t>(placed);
      part.Metrics.assign(std::make_move_iterator(first),
                          std::make_move_iterator(first + static_cast<std::ptrdiff_t>(take)));
      out.back().push_back(std::move(part));
      placed += take;
      room -= take;
    }
  }
  return out;
}

std::vector<payload::Payload> buildSeries(const metric::ObservationMatrix& matrix,
                                          int64_t maxQueryMetrics, core::Logger& debugLog) {
  const int64_t limit = GetMaxMetricsPerPayload();
  // Hash map order is unspecified; the sorts below make the output order independent of it.
  absl::flat_hash_map<uint64_t, std::vector<payload::MetricSeries>> byHost;
  auto add = [&](const MatrixEntry& e) {
    auto s = SeriesOf(e.name, e.GetPoints());
    if (!s) {
      debugLog.Println("zero-length vector arrived for", e.name, "at host", e.host);
      return;
    }
    byHost[e.host].push_back(std::move(*s));
  };

  if (maxQueryMetrics <= 0) {
    for (const MatrixEntry& e : matrix.Entries()) add(e);
  } else {
    for (const MatrixEntry* e : FilterTopEntries(matrix, AgentTree(), maxQueryMetrics)) add(*e);
  }

  std::vector<payload::HostMetrics> hosts;
  hosts.reserve(byHost.size());
  for (auto& [host, series] : byHost) {
    std::sort(series.begin(), series.end(),
              [](const payload::MetricSeries& a, const payload::MetricSeries& b) {
                if (a.Name != b.Name) return a.Name < b.Name;
                return a.StartTs < b.StartTs;
              });
    hosts.push_back(payload::HostMetrics{host, std::move(series)});
  }
  std::sort(
      hosts.begin(), hosts.end(),
      [](const payload::HostMetrics& a, const payload::HostMetrics& b) { return a.Host < b.Host; });
  return SplitPayloads(std::move(hosts), limit);
}

}  // namespace plx::series
