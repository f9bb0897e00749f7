// The time-ordered points of one series, as the accumulator and ObservationVector keep
// them: PointList holds them over a contiguous store, Points (a std::vector) or
// SmallPoints (one point held in place, the heap only from the second on).
//
// Points arrive mostly in time order and are appended. A point older than the newest
// is looked up by binary search; when it is new and would have to be inserted far from
// the end it is set aside in a table of late points instead, and the two are merged in
// one sort before anything reads the points. So samples in any order (newest first, for
// instance) cost O(log n) each instead of shifting every later point, and every
// operation gives the result of keeping one ordered list.
//
// Threads: none; the owner serialises use. Reads that merge the late points (GetPoints,
// Sum, copies, comparisons) change only the hidden layout, never the points.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/ts.h"
#include "metric/observation.h"

namespace plx::metric {

using Points = std::vector<DataPoint>;

// A contiguous list of points with room for one in place. Most series of a large
// accumulator hold a single point between two snapshots; keeping it inside its owner
// spares each of them a heap block and a cache miss. The operations are those of
// std::vector that PointList needs, with the same meaning; capacity kept on the heap is
// kept until destruction, as a vector keeps it.
class SmallPoints {
 public:
  using value_type = DataPoint;
  using iterator = DataPoint*;
  using const_iterator = const DataPoint*;

  SmallPoints() noexcept : heap_(nullptr) {}
  ~SmallPoints() { Release(); }
  SmallPoints(const SmallPoints& o);
  SmallPoints& operator=(const SmallPoints& o);
  SmallPoints(SmallPoints&& o) noexcept;
  SmallPoints& operator=(SmallPoints&& o) noexcept;

  size_t size() const { return size_; }
  size_t capacity() const { return OnHeap() ? capacity_ : 1; }
  bool empty() const { return size_ == 0; }
  DataPoint* data() { return OnHeap() ? heap_ : reinterpret_cast<DataPoint*>(one_); }
  const DataPoint* data() const {
    return OnHeap() ? heap_ : reinterpret_cast<const DataPoint*>(one_);
  }
  DataPoint* begin() { return data(); }
  DataPoint* end() { return data() + size_; }
  const DataPoint* begin() const { return data(); }
  const DataPoint* end() const { return data() + size_; }
  DataPoint& operator[](size_t i) { return data()[i]; }
  const DataPoint& operator[](size_t i) const { return data()[i]; }
  DataPoint& front() { return data()[0]; }
  DataPoint& back() { return data()[size_ - 1]; }
  const DataPoint& front() const { return data()[0]; }
  const DataPoint& back() const { return data()[size_ - 1]; }

  void reserve(size_t n);
  void push_back(const DataPoint& p) {
    if (size_ == capacity()) Grow(size_ + 1);
    data()[size_++] = p;
  }
  iterator insert(const_iterator pos, const DataPoint& p);
  iterator erase(const_iterator first, const_iterator last);
  void clear() { size_ = 0; }

  friend bool operator==(const SmallPoints& a, const SmallPoints& b);

 private:
  bool OnHeap() const { return capacity_ != 0; }
  // Moves the points to a heap block of at least n points (doubling, as a vector grows).
  void Grow(size_t n);
  void Release();

  union {
    DataPoint* heap_;
    alignas(DataPoint) unsigned char one_[sizeof(DataPoint)];
  };
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;  // points in heap_; 0: the one point in place
};

template <class Store>
class PointList {
 public:
  PointList() = default;
  PointList(const PointList& o);
  PointList& operator=(const PointList& o);
  PointList(PointList&&) noexcept = default;
  PointList& operator=(PointList&&) noexcept = default;

  // Stores a point in order; an existing point of the same second gets the new value.
  void AddDataPoint(double value, core::Ts ts);
  // Adds to the point of that second, or stores a new point.
  void SumDataPoint(double value, core::Ts ts);
  bool ContainsTimestamp(core::Ts ts) const;
  double Sum() const;
  void Flush();
  // Removes the n oldest points (all of them when n >= size).
  void FlushN(size_t n);
  const Store& GetPoints() const;
  // The number of points.
  size_t Size() const { return points_.size() + (late_ ? late_->size() : 0); }
  // Asks the processor for the newest point, which the next sample most likely reads or
  // writes: a caller about to add to many series overlaps their cache misses.
  void PrefetchNewest() const {
    if (!points_.empty()) __builtin_prefetch(&points_.back(), 1);
  }
  // Makes room for n points (readers of stored series know the count up front).
  void Reserve(size_t n) { points_.reserve(n); }
  // The points the list holds without growing (late points aside).
  size_t Capacity() const { return points_.capacity(); }
  // Replaces the points by `points`, which must ascend without repeating a second.
  void Assign(Store points) {
    points_ = std::move(points);
    late_.reset();
  }

  friend bool operator==(const PointList& a, const PointList& b) {
    const Store& x = a.GetPoints();
    const Store& y = b.GetPoints();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  using LatePoints = absl::flat_hash_map<uint32_t, double>;

  // The value of the point of second ts; nullptr when there is none.
  double* Find(core::Ts ts);
  // Merges the late points into points_.
  void Settle() const;

  // Ascending seconds. With late_, the union of both is the list's points.
  mutable Store points_;
  // Points older than points_.back() that are not in points_, by second; null when none.
  mutable std::unique_ptr<LatePoints> late_;
};

extern template class PointList<Points>;
extern template class PointList<SmallPoints>;

}  // namespace plx::metric
