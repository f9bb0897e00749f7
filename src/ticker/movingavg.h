// movingAverage: the short history of a subscriber's tick outcomes behind the loss check.
//
// The history is a 32-bit shift register, newest outcome in the lowest bit (1 = tick
// taken, 0 = tick lost). It counts as full from the 32nd sample on; before that the
// unwritten high bits read as losses, which is why the loss check only acts on a full
// history. Threads: none of its own; the ticker reads and writes it under its lock.
#pragma once

#include <cstdint>

namespace plx::ticker {

class movingAverage {
 public:
  // Records one outcome; returns whether the history was already full before it.
  bool addSample(bool taken);

  // Share of taken ticks among the last 32 outcomes, in whole percent (rounded down).
  int percentSuccess() const;

 private:
  // Samples are counted up to this and then held.
  static constexpr uint32_t kFullSamples = 31;

  uint32_t val_ = 0;
  uint32_t samples_ = 0;
};

}  // namespace plx::ticker
