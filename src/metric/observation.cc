#include "metric/observation.h"

#include <string>
#include <utility>

#include "core/mutex.h"

namespace plx::metric {

namespace {

// A batch from a rare burst of tiny lines is not worth its memory afterwards.
constexpr size_t kMaxRecycledObservations = 16384;

// A name's buffer only ever grows while it is reused, so one long name would pin its
// buffer in the pool for good: buffers above this are given back before a batch is kept.
constexpr size_t kMaxKeptNameCapacity = 128;

// A pooled batch with its HeldBytes, counted once on the way in: counting walks every
// element, which the taker would otherwise pay again, under the lock.
struct SpentBatch {
  ObservationBatch batch;
  size_t bytes = 0;
};

struct SpentBatches {
  core::Mutex mu;
  std::vector<SpentBatch> batches PLX_GUARDED_BY(mu);
  size_t bytes PLX_GUARDED_BY(mu) = 0;  // the sum of the batches' bytes
};

SpentBatches& Spent() {
  static SpentBatches* spent = new SpentBatches;  // never destroyed: used until exit
  return *spent;
}

}  // namespace

size_t HeldBytes(const ObservationBatch& batch) {
  // What a string holds without a buffer of its own.
  static const size_t inlineCapacity = std::string().capacity();
  size_t bytes = batch.capacity() * sizeof(Observation);
  for (const Observation& o : batch) {
    // A name still in its inline buffer holds nothing beyond the element.
    if (o.Name.capacity() > inlineCapacity) bytes += o.Name.capacity() + 1;
  }
  return bytes;
}

void RecycleBatch(ObservationBatch&& batch) {
  if (batch.capacity() == 0 || batch.capacity() > kMaxRecycledObservations) return;
  ObservationBatch kept = std::move(batch);
  for (Observation& o : kept) {
    if (o.Name.capacity() > kMaxKeptNameCapacity) std::string().swap(o.Name);
  }
  const size_t bytes = HeldBytes(kept);
  SpentBatches& spent = Spent();
  {
    core::MutexLock lk(spent.mu);
    if (spent.batches.size() < kMaxSpentBatches && spent.bytes + bytes <= kMaxSpentBytes) {
      spent.batches.push_back(SpentBatch{std::move(kept), bytes});
      spent.bytes += bytes;
      return;
    }
  }
  // `kept` is freed here, outside the lock.
}

ObservationBatch TakeSpentBatch() {
  SpentBatches& spent = Spent();
  core::MutexLock lk(spent.mu);
  if (spent.batches.empty()) return {};
  SpentBatch taken = std::move(spent.batches.back());
  spent.batches.pop_back();
  // Nothing touches a pooled batch, so it holds what it held when it came in.
  spent.bytes -= taken.bytes;
  return std::move(taken.batch);
}

size_t SpentBatchBytes() {
  SpentBatches& spent = Spent();
  core::MutexLock lk(spent.mu);
  return spent.bytes;
}

}  // namespace plx::metric
