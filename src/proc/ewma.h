// Moving averages of a sampled rate, used by the robust runner to judge how often a task
// fails. Two kinds share one interface: SimpleEwma (fixed age of 30 samples, no warm-up)
// and VariableEwma (any age, reads 0 until it has seen more than 10 samples).
//
// Threads: none of their own; a value belongs to one caller.
#pragma once

#include <cstdint>
#include <memory>

namespace plx::proc {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual double Value() const = 0;
  // Replaces the average (and, for VariableEwma, ends the warm-up).
  virtual void Set(double x) = 0;
};

// The age at which NewMovingAverage picks SimpleEwma.
inline constexpr double kSimpleEwmaAge = 30;

// Decay 2 / (30 + 1). The first sample becomes the value; a value of exactly 0 takes
// the next sample as it is again.
class SimpleEwma final : public MovingAverage {
 public:
  void Add(double x) override;
  double Value() const override { return value_; }
  void Set(double x) override { value_ = x; }

 private:
  double value_ = 0;
};

// Decay 2 / (age + 1). The first 10 samples are summed; the eleventh turns the sum into
// their mean and is then averaged in. Value() reads 0 until then.
class VariableEwma final : public MovingAverage {
 public:
  static constexpr uint8_t kWarmupSamples = 10;

  explicit VariableEwma(double age) : decay_(2 / (age + 1)) {}
  void Add(double x) override;
  double Value() const override { return count_ <= kWarmupSamples ? 0 : value_; }
  void Set(double x) override;

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;  // held at kWarmupSamples + 1 once warmed up
};

// The moving average for an age given in samples (seconds for the runner): SimpleEwma
// for exactly kSimpleEwmaAge, a VariableEwma otherwise.
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace plx::proc
