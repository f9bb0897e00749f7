// Telemetry value types kept by the accumulator and handed to the dispatcher:
// ObservationVector (time-ordered points of one key), ObservationMatrix (one snapshot),
// Deriver (rate state) and Counter (running total with rate state), and ValidMetricName.
//
// Threads: none of these types is safe for concurrent use; their owner serialises use.
// Binary forms: MarshalBinary writes one self-describing record (a MessagePack map keyed
// by field name); UnmarshalBinary replaces the whole value, or returns an error and leaves
// the value unchanged. The streaming forms for the state file are in telemetry_msgpack.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/error.h"
#include "metric/name_hash.h"
#include "metric/observation.h"
#include "metric/point_list.h"

namespace plx::metric {

// True for 1..255 bytes starting with an ASCII letter, then letters, digits, "_", "-",
// "?" and "."; no two dots in a row and no dot at the end.
bool ValidMetricName(std::string_view name);

// The length of the metric name `text` starts with: the bytes up to the first one that
// cannot be part of a name (or the end). 0 when those bytes are not a legal name as
// ValidMetricName defines it. Lets a decoder find a name's end and check it in one pass.
size_t LeadingMetricNameLength(std::string_view text);

// One key's series: its host, name and type, and its points (see PointList for how
// they are kept).
class ObservationVector {
 public:
  ObservationVector() = default;
  ObservationVector(uint64_t host, std::string name, uint8_t type)
      : Host(host), Name(std::move(name)), Type(type) {}

  uint64_t Host = 0;
  std::string Name;
  uint8_t Type = 0;

  // Stores a point in order; an existing point of the same second gets the new value.
  void AddDataPoint(double value, core::Ts ts) { points_.AddDataPoint(value, ts); }
  // Adds to the point of that second, or stores a new point.
  void SumDataPoint(double value, core::Ts ts) { points_.SumDataPoint(value, ts); }
  bool ContainsTimestamp(core::Ts ts) const { return points_.ContainsTimestamp(ts); }
  double Sum() const { return points_.Sum(); }
  void Flush() { points_.Flush(); }
  // Removes the n oldest points (all of them when n >= size).
  void FlushN(size_t n) { points_.FlushN(n); }
  const Points& GetPoints() const { return points_.GetPoints(); }
  // The number of points.
  size_t Size() const { return points_.Size(); }
  // Asks the processor for the newest point (see PointList::PrefetchNewest).
  void PrefetchNewest() const { points_.PrefetchNewest(); }
  // Makes room for n points (readers of stored vectors know the count up front).
  void Reserve(size_t n) { points_.Reserve(n); }
  // "Host %d, Name %s, Type %c\n" then "   %3d %d = %f\n" per point.
  std::string String() const;

  std::string MarshalBinary() const;
  core::Error UnmarshalBinary(std::string_view bytes);

  friend bool operator==(const ObservationVector& a, const ObservationVector& b) {
    return a.Host == b.Host && a.Name == b.Name && a.Type == b.Type && a.points_ == b.points_;
  }

 private:
  // Builds vectors straight from its point lists, which hold the points in the order
  // added (ascending whenever the observations were added in time order).
  friend class ObservationMatrix;
  friend class CompactVector;

  PointList<Points> points_;
};

// A series without its host and name, for a holder that keeps those apart (the
// accumulator's key table): its type and its points, the first of them held in place.
class CompactVector : public PointList<SmallPoints> {
 public:
  CompactVector() = default;
  explicit CompactVector(uint8_t type) : Type(type) {}
  // The type and points of `v`.
  static CompactVector From(const ObservationVector& v);
  // The series as a whole vector with the given host and name (a copy of the points).
  ObservationVector ToVector(uint64_t host, std::string name) const;

  uint8_t Type = 0;

  friend bool operator==(const CompactVector& a, const CompactVector& b) {
    return a.Type == b.Type && static_cast<const PointList<SmallPoints>&>(a) ==
                                   static_cast<const PointList<SmallPoints>&>(b);
  }
};

// One key of a matrix: its host and name, its type, and its points in the order added
// (ascending for a snapshot's matrix). The name's bytes and the points are held by the
// matrix.
struct MatrixEntry {
  uint64_t host = 0;
  std::string_view name;
  uint8_t type = 0;

  ObservationKey Key() const { return ObservationKey{host, std::string(name)}; }
  std::span<const DataPoint> GetPoints() const { return {points, count}; }

 private:
  friend class ObservationMatrix;
  DataPoint* points = nullptr;
  uint32_t count = 0;
  uint32_t room = 0;  // points that fit at `points`
};

// One snapshot's points per key, and each key's type.
//
// The snapshot fills matrices of up to millions of keys, and its readers only walk them.
// So the entries are a plain array in the order added, and the names and points live in
// large blocks the matrix owns: filling a matrix costs no allocation per key, and a
// million keys' points fill huge pages mapped for them (core/huge_pages.h). Looking a
// key up (AddObservation, AddPoints, GetObservationVector) builds an index of the keys
// on first use; AddDistinct, the snapshot's path, takes keys its caller knows are new
// and needs none. Points added to a key already present go in place when there is room,
// else the key's points move to a new place twice as large (the old one is not reused
// until the matrix goes), so the blocks hold at most about twice the points.
//
// Values() and Types() are the same contents as hash tables, built as copies on first
// use (for tests and tools); hot readers walk Entries() instead.
// Threads: none. The lazily built index and tables make even the const lookups unsafe
// to call concurrently with any other use; Entries(), Size() and Empty() only read.
class ObservationMatrix {
 public:
  ObservationMatrix() = default;
  ObservationMatrix(const ObservationMatrix& o);
  ObservationMatrix& operator=(const ObservationMatrix& o);
  // A moved-from matrix is empty.
  ObservationMatrix(ObservationMatrix&& o) noexcept { *this = std::move(o); }
  ObservationMatrix& operator=(ObservationMatrix&& o) noexcept;

  void AddObservation(const Observation& o);
  // AddObservation for a run of points of one key: appends them in order and sets the
  // key's type, with one lookup instead of one per point. Nothing is stored for an empty
  // run.
  void AddPoints(const ObservationKey& key, uint8_t type, std::span<const DataPoint> points);
  // Adds a key the caller knows is not in the matrix yet, without looking it up. Nothing
  // is stored for an empty run.
  void AddDistinct(uint64_t host, std::string_view name, uint8_t type,
                   std::span<const DataPoint> points);
  // Makes room for `keys` more keys whose names hold `nameBytes` bytes in all.
  void Reserve(size_t keys, size_t nameBytes = 0);
  // Gives back the room Reserve made for entries when most of it went unused.
  void ShrinkToFit();

  std::span<const MatrixEntry> Entries() const { return entries_; }
  // The key's entry, or nullptr when the key is absent.
  const MatrixEntry* Find(uint64_t host, std::string_view name) const;
  std::vector<ObservationKey> GetObservationKeys() const;
  // A copy of the key's points; type 0 and no points when the key is absent.
  ObservationVector GetObservationVector(const ObservationKey& key) const;

  const absl::flat_hash_map<ObservationKey, Points>& Values() const;
  const absl::flat_hash_map<ObservationKey, uint8_t>& Types() const;
  size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }

 private:
  struct KeyView {
    uint64_t host;
    std::string_view name;
    friend bool operator==(const KeyView&, const KeyView&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const KeyView& k) {
      return H::combine(std::move(h), k.host, HashableName(k.name));
    }
  };
  struct Copies {
    absl::flat_hash_map<ObservationKey, Points> values;
    absl::flat_hash_map<ObservationKey, uint8_t> types;
  };

  // `bytes` of the matrix's blocks at an address aligned for `align`; they never move.
  void* Allocate(size_t bytes, size_t align);
  // A new block of at least `bytes`; what is left of the current one is given up.
  void NewBlock(size_t bytes);
  std::string_view StoreName(std::string_view name);
  // Room for n points.
  DataPoint* StorePoints(size_t n);
  MatrixEntry* FindMutable(uint64_t host, std::string_view name);
  // Indexes the entries added since the last lookup.
  void IndexNew() const;
  const Copies& BuildCopies() const;

  // Frees a block: from the heap, or unmapped when it was mapped (mapped > 0 bytes).
  struct BlockRelease {
    size_t mapped = 0;
    void operator()(std::byte* block) const noexcept;
  };
  using Block = std::unique_ptr<std::byte[], BlockRelease>;

  std::vector<MatrixEntry> entries_;
  std::vector<Block> blocks_;
  std::byte* free_ = nullptr;  // the unused rest of the newest block
  size_t room_ = 0;
  size_t nextBlock_ = 0;  // the size of the next block when nothing larger is asked for
  mutable absl::flat_hash_map<KeyView, uint32_t> index_;  // entry positions
  mutable size_t indexed_ = 0;                            // entries_ [0, indexed_) indexed
  // The copies Values() and Types() return; reset by every change.
  mutable std::unique_ptr<Copies> copies_;
};

inline ObservationMatrix NewObservationMatrix() {
  return ObservationMatrix();
}

struct Deriver {
  double PrevVal = 0;
  core::Ts PrevTs;  // 0: no previous value

  // (value - PrevVal) / (ts - PrevTs) when PrevTs != 0, PrevTs < ts and value >= PrevVal;
  // otherwise 0. Changes nothing.
  double Derivative(double value, core::Ts ts) const;
  // Derivative, then (value, ts) becomes the base (also when the rate is 0).
  double Add(double value, core::Ts ts);
  core::Ts CurrentTs() const { return PrevTs; }

  std::string MarshalBinary() const;
  core::Error UnmarshalBinary(std::string_view bytes);

  friend bool operator==(const Deriver&, const Deriver&) = default;
};

class Counter {
 public:
  // Adds to the running total; the first call creates the Deriver with base (0, ts).
  // Only differences of the total matter (rates), so a total that would outgrow a double
  // is moved down together with its rate base, which keeps the rate since the base; a
  // value that still cannot be counted (infinite, not a number, or too large even then)
  // is left out of the total. A total already lost (from a stored state) starts again
  // at 0. So one overflowing second never leaves the counter without rates.
  void Add(double value, core::Ts ts);
  // The rate of the running total since the Deriver's base second; ts becomes the base.
  // Without a Deriver (a counter that was never added to, or read from a record that had
  // none), one is created with base (0, 0) first: the rate is then 0 and the running
  // total at ts becomes the base, so the next call gives a true rate.
  double Derivative(core::Ts ts);
  core::Ts CurrentTs() const { return deriver_ ? deriver_->PrevTs : core::Ts(); }
  double Value() const { return counter_; }
  const Deriver* GetDeriver() const { return deriver_ ? &*deriver_ : nullptr; }
  void SetDeriver(const Deriver& d) { deriver_ = d; }

  std::string MarshalBinary() const;
  core::Error UnmarshalBinary(std::string_view bytes);

  Counter() = default;
  // A counter with the given running total and, when present, rate state.
  explicit Counter(double total, std::optional<Deriver> deriver = std::nullopt)
      : counter_(total), deriver_(deriver) {}
  friend bool operator==(const Counter&, const Counter&) = default;

 private:
  double counter_ = 0;
  // Held in place: the accumulator keeps one counter per counting key, and a block of
  // its own would cost each a heap allocation and, in the snapshot, a cache miss.
  std::optional<Deriver> deriver_;
};

}  // namespace plx::metric
