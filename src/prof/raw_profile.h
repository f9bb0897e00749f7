// A profile as a recorder holds it, before symbolisation and encoding. Recorders (one per
// profile type) fill it; the encoder turns it into the serialised, gzip-compressed profile
// that the API takes. Plain values: copy or move freely, no thread affinity.
//
// Stacks are raw program addresses, innermost first: stack[0] is the interrupted or
// allocating instruction's address as captured, every later entry is a return address
// (the encoder looks those up one byte earlier, inside the call instruction).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace plx::prof {

// A wall-clock time as the profile's time fields hold it: nanoseconds since the epoch.
inline int64_t EpochNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct ValueType {
  std::string type;  // e.g. "samples", "cpu", "alloc_space"
  std::string unit;  // e.g. "count", "nanoseconds", "bytes"
};

struct RawSample {
  std::vector<uintptr_t> stack;
  std::vector<int64_t> values;  // one per RawProfile::sampleTypes entry, same order
  std::vector<std::pair<std::string, std::string>> labels;  // optional, e.g. {"thread", "sender"}
};

struct RawProfile {
  std::vector<ValueType> sampleTypes;
  std::vector<RawSample> samples;
  ValueType periodType;
  int64_t period = 0;
  int64_t timeNanos = 0;          // wall clock when recording began, ns since the epoch
  int64_t durationNanos = 0;      // how long it covers; 0 for point-in-time profiles
  std::string defaultSampleType;  // empty: the last sample type
};

// One profile type's recorder, used by the profiling task only (one at a time per process).
// Start applies the type's set-up; Collect returns what it holds now (for "cpu": what was
// sampled since Start or the previous Collect); Stop restores the process as it was before
// Start. Errors are values with fixed texts.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual core::Error Start() = 0;
  virtual core::Result<RawProfile> Collect() = 0;
  virtual void Stop() = 0;
};

}  // namespace plx::prof
