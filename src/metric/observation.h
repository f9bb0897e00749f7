// Observation: one received sample, and its identity ObservationKey (host, name).
// Plain value types; ObservationKey hashes for absl/std hash maps.
//
// ObservationBatch is the element of the `incoming` queue. A batch's storage (the vector
// and every name's buffer) is costly to allocate at millions of observations a second, so
// the reader of `incoming` hands each batch it is done with to RecycleBatch, and the
// listeners build their next batches from TakeSpentBatch. Both are safe from any thread;
// a batch never recycled is simply freed, as any vector.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ts.h"

namespace plx::metric {

// Metric type letters.
inline constexpr uint8_t kTypeCounter = 'c';
inline constexpr uint8_t kTypeTimer = 't';
inline constexpr uint8_t kTypeDerivative = 'd';
inline constexpr uint8_t kTypeGauge = 'g';

struct ObservationKey {
  uint64_t Host = 0;
  std::string Name;

  friend bool operator==(const ObservationKey&, const ObservationKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ObservationKey& k) {
    return H::combine(std::move(h), k.Host, k.Name);
  }
};

struct DataPoint {
  double Value = 0;
  core::Ts Timestamp;

  friend bool operator==(const DataPoint&, const DataPoint&) = default;
};

struct Observation {
  uint64_t Host = 0;  // 0: the agent's own host, replaced by the accumulator
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  core::Ts Timestamp;
  double Rate = 0;  // carried, never set or read by the pipeline

  ObservationKey GetObservationKey() const { return ObservationKey{Host, Name}; }
  DataPoint GetDataPoint() const { return DataPoint{Value, Timestamp}; }

  friend bool operator==(const Observation&, const Observation&) = default;
};

// The element of the `incoming` queue.
using ObservationBatch = std::vector<Observation>;

// The pool never holds more than this many bytes of batches and name buffers.
inline constexpr size_t kMaxSpentBytes = size_t{8} << 20;
// Nor more batches than this: as many as the `incoming` queue holds, so that all the
// batches in flight can come back when the reader catches up after falling behind
// (small batches, one datagram each, would otherwise be freed and built anew).
inline constexpr size_t kMaxSpentBatches = 1024;

// Keeps `batch`, elements and all, for a later TakeSpentBatch. The pool is bounded by
// count and by bytes: a batch beyond its room, or too large to be worth keeping, is freed
// instead. Names with unusually large buffers lose them (they become empty) first.
void RecycleBatch(ObservationBatch&& batch);
// A batch recycled earlier, elements still in place (their names keep their buffers; the
// taker overwrites them), or an empty one when none is waiting.
ObservationBatch TakeSpentBatch();
// The bytes the pool holds now: the batches' element storage and the names' buffers.
size_t SpentBatchBytes();
// What `batch` holds in memory, counted as the pool counts it.
size_t HeldBytes(const ObservationBatch& batch);

}  // namespace plx::metric
