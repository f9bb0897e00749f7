// KeptBatchQueue: a queue of observation batches, copied in as they arrive and rebuilt in
// arrival order later, each with the default host and the second it arrived in. It holds
// what comes in while a minute is being cut.
//
// The copies are compact (a fixed record per observation, the names side by side) and
// live in chunks of whole huge pages (core::MapHugePages), a batch after the other, so
// that filling a gigabyte during a long cut faults in a few hundred pages instead of a
// quarter of a million heap pages, and the batches handed in go back to their owner at
// once. A chunk goes back to the system as soon as every batch in it is taken out.
//
// Threads: one thread at a time. Ownership: the queue owns its chunks; Push copies and
// keeps nothing of what it is given.
// Errors: Push throws std::bad_alloc when the system refuses a chunk, as allocation would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "core/ts.h"
#include "metric/observation.h"

namespace plx::accum {

class KeptBatchQueue {
 public:
  // The size of a chunk; a batch too large for one gets a chunk of its own size.
  static constexpr size_t kChunkBytes = size_t{2} << 20;

  KeptBatchQueue() = default;
  ~KeptBatchQueue();
  KeptBatchQueue(const KeptBatchQueue&) = delete;
  KeptBatchQueue& operator=(const KeptBatchQueue&) = delete;

  // Copies `batch` to the back of the queue.
  void Push(std::span<const metric::Observation> batch, uint64_t defaultHost, core::Ts now);

  struct Taken {
    uint64_t defaultHost = 0;
    core::Ts now;
  };
  // Rebuilds the front batch in `out` and takes it off the queue. `out` is resized to the
  // batch; its elements are overwritten, their names keeping their buffers. Requires
  // !empty().
  Taken Pop(metric::ObservationBatch& out);

  bool empty() const { return batches_ == 0; }
  size_t size() const { return batches_; }
  // What the batches in the queue take in their chunks.
  size_t Bytes() const { return bytes_; }

 private:
  struct Chunk {
    char* base;
    size_t size;
    size_t write;  // the end of the last batch in it
    size_t read;   // the start of its first batch still in the queue
  };

  std::deque<Chunk> chunks_;
  size_t batches_ = 0;
  size_t bytes_ = 0;
};

}  // namespace plx::accum
