#include "metric/point_list.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "core/error.h"

namespace plx::metric {

// ---------------------------------------------------------------------------------------
// SmallPoints

SmallPoints::SmallPoints(const SmallPoints& o) : SmallPoints() {
  *this = o;
}

SmallPoints& SmallPoints::operator=(const SmallPoints& o) {
  if (this == &o) return *this;
  size_ = 0;
  reserve(o.size_);
  std::copy(o.begin(), o.end(), data());
  size_ = o.size_;
  return *this;
}

SmallPoints::SmallPoints(SmallPoints&& o) noexcept : SmallPoints() {
  *this = std::move(o);
}

SmallPoints& SmallPoints::operator=(SmallPoints&& o) noexcept {
  if (this == &o) return *this;
  Release();
  // The union is copied whole: either the heap pointer or the point in place.
  std::memcpy(one_, o.one_, sizeof(one_));
  size_ = o.size_;
  capacity_ = o.capacity_;
  o.heap_ = nullptr;
  o.size_ = 0;
  o.capacity_ = 0;
  return *this;
}

void SmallPoints::Release() {
  if (OnHeap()) ::operator delete(heap_);
  capacity_ = 0;
  size_ = 0;
}

void SmallPoints::reserve(size_t n) {
  if (n > capacity()) Grow(n);
}

void SmallPoints::Grow(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  size_t cap = std::max<size_t>(2, capacity());
  while (cap < n) cap *= 2;
  cap = std::min<size_t>(cap, std::numeric_limits<uint32_t>::max());
  auto* block = static_cast<DataPoint*>(::operator new(cap * sizeof(DataPoint)));
  std::copy(begin(), end(), block);
  const uint32_t size = size_;
  Release();
  heap_ = block;
  size_ = size;
  capacity_ = static_cast<uint32_t>(cap);
}

SmallPoints::iterator SmallPoints::insert(const_iterator pos, const DataPoint& p) {
  const size_t at = static_cast<size_t>(pos - begin());
  if (size_ == capacity()) Grow(size_ + 1);
  DataPoint* d = data();
  std::copy_backward(d + at, d + size_, d + size_ + 1);
  d[at] = p;
  ++size_;
  return d + at;
}

SmallPoints::iterator SmallPoints::erase(const_iterator first, const_iterator last) {
  DataPoint* d = data();
  const size_t from = static_cast<size_t>(first - d);
  const size_t to = static_cast<size_t>(last - d);
  std::copy(d + to, d + size_, d + from);
  size_ -= static_cast<uint32_t>(to - from);
  return d + from;
}

bool operator==(const SmallPoints& a, const SmallPoints& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// ---------------------------------------------------------------------------------------
// PointList

namespace {

// How far from the newest point an older point is still inserted in place: shifting a
// few points is cheaper than setting the point aside and merging it later.
constexpr long kInPlaceInsert = 16;
// How many of the newest points are compared one by one before a binary search: samples
// mostly arrive in time order, so the point sought is usually among them.
constexpr size_t kScanFromNewest = 4;

bool OlderThan(const DataPoint& p, core::Ts t) {
  return p.Timestamp < t;
}

bool ByTimestamp(const DataPoint& a, const DataPoint& b) {
  return a.Timestamp < b.Timestamp;
}

}  // namespace

template <class Store>
PointList<Store>::PointList(const PointList& o) {
  o.Settle();
  points_ = o.points_;
}

template <class Store>
PointList<Store>& PointList<Store>::operator=(const PointList& o) {
  if (this != &o) *this = PointList(o);
  return *this;
}

template <class Store>
void PointList<Store>::AddDataPoint(double value, core::Ts ts) {
  // Without points_ there are no late points either: they are only set aside behind a
  // newest point, and points_ only shrinks after a merge.
  if (points_.empty() || points_.back().Timestamp < ts) {
    points_.push_back(DataPoint{value, ts});
    return;
  }
  if (double* v = Find(ts)) {
    *v = value;
    return;
  }
  // The newest point is not older than ts, so the first point not older than ts exists.
  auto it = std::lower_bound(points_.begin(), points_.end(), ts, OlderThan);
  if (it == points_.end()) throw core::ProgrammingError("could not find insertion point");
  if (points_.end() - it <= kInPlaceInsert) {
    points_.insert(it, DataPoint{value, ts});
    return;
  }
  if (!late_) late_ = std::make_unique<LatePoints>();
  late_->emplace(ts.sec, value);
}

template <class Store>
double* PointList<Store>::Find(core::Ts ts) {
  const size_t n = points_.size();
  bool searchOlder = true;
  for (size_t k = 1; k <= n && k <= kScanFromNewest; ++k) {
    DataPoint& p = points_[n - k];
    if (p.Timestamp == ts) return &p.Value;
    if (p.Timestamp < ts) {
      searchOlder = false;  // only a late point may still have this second
      break;
    }
  }
  if (searchOlder && n > kScanFromNewest) {
    auto it = std::lower_bound(points_.begin(), points_.end() - kScanFromNewest, ts, OlderThan);
    if (it != points_.end() && it->Timestamp == ts) return &it->Value;
  }
  if (late_) {
    auto it = late_->find(ts.sec);
    if (it != late_->end()) return &it->second;
  }
  return nullptr;
}

template <class Store>
void PointList<Store>::Settle() const {
  if (!late_) return;
  const size_t ordered = points_.size();
  points_.reserve(ordered + late_->size());
  for (const auto& [sec, value] : *late_) points_.push_back(DataPoint{value, core::Ts(sec)});
  late_.reset();
  const auto mid = points_.begin() + static_cast<long>(ordered);
  std::sort(mid, points_.end(), ByTimestamp);
  std::inplace_merge(points_.begin(), mid, points_.end(), ByTimestamp);
}

template <class Store>
void PointList<Store>::SumDataPoint(double value, core::Ts ts) {
  if (double* v = Find(ts)) {
    *v += value;
  } else {
    AddDataPoint(value, ts);
  }
}

template <class Store>
bool PointList<Store>::ContainsTimestamp(core::Ts ts) const {
  return const_cast<PointList*>(this)->Find(ts) != nullptr;
}

template <class Store>
double PointList<Store>::Sum() const {
  Settle();  // the same order of additions, and so the same rounding, as one list
  double sum = 0;
  for (const DataPoint& p : points_) sum += p.Value;
  return sum;
}

template <class Store>
void PointList<Store>::Flush() {
  points_.clear();
  late_.reset();
}

template <class Store>
void PointList<Store>::FlushN(size_t n) {
  Settle();
  points_.erase(points_.begin(), points_.begin() + static_cast<long>(std::min(n, points_.size())));
}

template <class Store>
const Store& PointList<Store>::GetPoints() const {
  Settle();
  return points_;
}

template class PointList<Points>;
template class PointList<SmallPoints>;

}  // namespace plx::metric
