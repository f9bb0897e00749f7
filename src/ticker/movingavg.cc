/*
 * Shifts tick outcomes through one word and counts its set bits.
 */
#include "ticker/movingavg.h"

#include <bit>

namespace plx::ticker {

bool movingAverage::addSample(bool taken) {
  val_ = (val_ << 1) | (taken ? 1u : 0u);
  // Tested before counting, so the 32nd call is the first to return true.
  const bool wasFull = samples_ == kFullSamples;
  if (samples_ < kFullSamples) ++samples_;
  return wasFull;
}

int movingAverage::percentSuccess() const {
  constexpr int kBits = 32;
  return std::popcount(val_) * 100 / kBits;
}

}  // namespace plx::ticker
