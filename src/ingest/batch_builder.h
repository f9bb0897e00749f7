// BatchBuilder: builds the observation batches of one read loop on reused storage.
//
// A batch is built in place: Append hands out the next element, reset to a fresh
// observation but with its name's buffer kept, so decoding a name into it allocates
// nothing once the storage has been through the loop. Storage comes from the batches
// the queue's reader recycled (metric::RecycleBatch); names of elements left over when a
// batch comes out shorter than the storage it was built in are kept for later elements.
// Without recycling it degrades to ordinary allocation, nothing more.
//
// Threads: a builder belongs to one read loop.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "metric/observation.h"

namespace plx::ingest {

class BatchBuilder {
 public:
  BatchBuilder() = default;
  // Continues `batch`: what it holds stays in front of what is appended.
  explicit BatchBuilder(metric::ObservationBatch&& batch)
      : batch_(std::move(batch)), used_(batch_.size()) {}

  // Starts a new batch, dropping whatever was appended since the last Finish, with room
  // for `expected` elements: a batch built without recycled storage then takes one
  // allocation instead of a doubling series, each copying what it holds.
  void Start(size_t expected = 0) {
    used_ = 0;
    if (batch_.capacity() == 0) batch_ = metric::TakeSpentBatch();
    if (batch_.capacity() < expected) batch_.reserve(expected);
  }

  // The next element: all fields zero, the name empty.
  metric::Observation& Append() {
    if (used_ == batch_.size()) {
      metric::Observation& o = batch_.emplace_back();
      if (!spareNames_.empty()) {
        o.Name = std::move(spareNames_.back());
        spareNames_.pop_back();
        o.Name.clear();
      }
      ++used_;
      return o;
    }
    metric::Observation& o = batch_[used_++];
    o.Host = 0;
    o.Name.clear();
    o.Value = 0;
    o.Type = 0;
    o.Timestamp = core::Ts();
    o.Rate = 0;
    return o;
  }

  // Takes back the element last appended.
  void DropLast() { --used_; }

  size_t size() const { return used_; }

  // Hands the batch to `fill`, which appends to it directly, as decoders that write a
  // whole batch do; the builder then continues after what `fill` appended.
  template <class Fill>
  auto AppendWith(Fill&& fill) {
    Trim();
    struct Resync {
      BatchBuilder* b;
      ~Resync() { b->used_ = b->batch_.size(); }
    } resync{this};
    return fill(batch_);
  }

  // The batch appended since Start; the builder must be started again before reuse.
  metric::ObservationBatch Finish() {
    Trim();
    used_ = 0;
    return std::move(batch_);
  }

 private:
  // Cuts the batch to the elements in use, keeping the cut names' buffers.
  void Trim() {
    for (size_t i = used_; i < batch_.size(); ++i) {
      if (spareNames_.size() >= kMaxSpareNames) break;
      spareNames_.push_back(std::move(batch_[i].Name));
    }
    batch_.resize(used_);
  }

  // Bounds the memory kept for names after one large batch.
  static constexpr size_t kMaxSpareNames = 4096;

  metric::ObservationBatch batch_;
  size_t used_ = 0;
  std::vector<std::string> spareNames_;
};

}  // namespace plx::ingest
