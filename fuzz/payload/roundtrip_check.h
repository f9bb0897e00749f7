// Shared oracle of the payload fuzz targets: whatever the reader accepts must survive
// writing and reading again unchanged, bit for bit (values included, so -0 stays -0).
#pragma once

#include <bit>
#include <cstdint>
#include <cstdlib>

#include "payload/json_reader.h"
#include "payload/json_writer.h"

namespace plx::payload {

inline bool SameBits(const Payload& a, const Payload& b) {
  if (a.size() != b.size()) return false;
  for (size_t h = 0; h < a.size(); ++h) {
    if (a[h].Host != b[h].Host || a[h].Metrics.size() != b[h].Metrics.size()) return false;
    for (size_t m = 0; m < a[h].Metrics.size(); ++m) {
      const auto &x = a[h].Metrics[m], &y = b[h].Metrics[m];
      if (x.Name != y.Name || x.StartTs != y.StartTs || x.Points.size() != y.Points.size()) {
        return false;
      }
      for (size_t i = 0; i < x.Points.size(); ++i) {
        if (x.Points[i].X != y.Points[i].X ||
            std::bit_cast<uint64_t>(x.Points[i].Y) != std::bit_cast<uint64_t>(y.Points[i].Y)) {
          return false;
        }
      }
    }
  }
  return true;
}

// Aborts (a finding) when an accepted payload does not round-trip.
inline void CheckRoundTrip(const Payload& parsed) {
  auto json = EncodePayloadJson(parsed);
  if (!json.ok()) abort();  // the reader only yields finite values and valid UTF-8
  auto again = ParsePayloadJson(json.value());
  if (!again.ok() || !SameBits(parsed, again.value())) abort();
}

}  // namespace plx::payload
