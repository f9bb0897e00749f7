/*
 * Blends each sample into a running value, the decay being the new sample's weight and the rest
 * staying with the old value.
 */
#include "proc/ewma.h"

namespace plx::proc {

namespace {
constexpr double kSimpleDecay = 2 / (kSimpleEwmaAge + 1);
}  // namespace

void SimpleEwma::Add(double x) {
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kSimpleDecay + value_ * (1 - kSimpleDecay);
  }
}

void VariableEwma::Add(double x) {
  if (count_ < kWarmupSamples) {
    value_ += x;
    count_++;
    return;
  }
  // Ten samples of 2 sum to 20 and become 2 here; raising the count to 11 keeps the division from
  // running again.
  if (count_ == kWarmupSamples) {
    value_ /= kWarmupSamples;
    count_++;
  }
  value_ = value_ * (1 - decay_) + x * decay_;
}

void VariableEwma::Set(double x) {
  value_ = x;
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == kSimpleEwmaAge) return std::make_unique<SimpleEwma>();
  return std::make_unique<VariableEwma>(age);
}

}  // namespace plx::proc
