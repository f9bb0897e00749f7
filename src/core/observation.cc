#include "core/observation.h"

#include <utility>

#include "core/mutex.h"

namespace plx::core {

namespace {

// Enough for the batches in flight between the listeners and the accumulation task at
// full speed; the queue may hold more, but those are freed rather than kept forever.
constexpr size_t kMaxSpentBatches = 64;
// A batch from a rare burst of tiny lines is not worth its memory afterwards.
constexpr size_t kMaxRecycledObservations = 16384;

struct SpentBatches {
  Mutex mu;
  std::vector<ObservationBatch> batches PLX_GUARDED_BY(mu);
};

SpentBatches& Spent() {
  static SpentBatches* spent = new SpentBatches;  // never destroyed: used until exit
  return *spent;
}

}  // namespace

void RecycleBatch(ObservationBatch&& batch) {
  if (batch.capacity() == 0 || batch.capacity() > kMaxRecycledObservations) return;
  ObservationBatch kept = std::move(batch);
  SpentBatches& spent = Spent();
  {
    MutexLock lk(spent.mu);
    if (spent.batches.size() < kMaxSpentBatches) {
      spent.batches.push_back(std::move(kept));
      return;
    }
  }
  // `kept` is freed here, outside the lock.
}

ObservationBatch TakeSpentBatch() {
  SpentBatches& spent = Spent();
  MutexLock lk(spent.mu);
  if (spent.batches.empty()) return {};
  ObservationBatch batch = std::move(spent.batches.back());
  spent.batches.pop_back();
  return batch;
}

}  // namespace plx::core
