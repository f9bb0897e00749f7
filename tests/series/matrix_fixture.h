// Small helpers to build snapshot matrices for the ranking tests.
#pragma once

#include <string>
#include <vector>

#include "metric/telemetry.h"

namespace plx::series::testing {

struct KeyPoints {
  uint64_t host = 0;
  std::string name;
  std::vector<metric::DataPoint> points;
};

inline metric::ObservationMatrix MatrixOf(const std::vector<KeyPoints>& keys) {
  metric::ObservationMatrix m = metric::NewObservationMatrix();
  for (const auto& k : keys) {
    for (const auto& p : k.points) {
      metric::Observation o;
      o.Host = k.host;
      o.Name = k.name;
      o.Value = p.Value;
      o.Type = metric::kTypeGauge;
      o.Timestamp = p.Timestamp;
      m.AddObservation(o);
    }
  }
  return m;
}

// One key with one point of the given value, so that its sum is that value.
inline KeyPoints One(uint64_t host, std::string name, double value) {
  return KeyPoints{host, std::move(name), {metric::DataPoint{value, core::Ts(6000)}}};
}

}  // namespace plx::series::testing
