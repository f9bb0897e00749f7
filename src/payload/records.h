// The metric series records posted to the API and embedded in archive objects.
// Plain values; a payload is a list of HostMetrics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plx::payload {

struct MetricPoint {
  uint32_t X = 0;  // seconds from the series' start
  double Y = 0;

  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;
};

struct MetricSeries {
  std::string Name;
  uint32_t StartTs = 0;  // start of the minute of the first point
  std::vector<MetricPoint> Points;

  friend bool operator==(const MetricSeries&, const MetricSeries&) = default;
};

struct HostMetrics {
  uint64_t Host = 0;
  std::vector<MetricSeries> Metrics;

  friend bool operator==(const HostMetrics&, const HostMetrics&) = default;
};

using Payload = std::vector<HostMetrics>;

}  // namespace plx::payload
