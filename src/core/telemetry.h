// Telemetry value types kept by the accumulator and handed to the dispatcher:
// ObservationVector (time-ordered points of one key), ObservationMatrix (one snapshot),
// Deriver (rate state) and Counter (running total with rate state), and ValidMetricName.
//
// Threads: none of these types is safe for concurrent use; their owner serialises use.
// Binary forms: MarshalBinary writes one self-describing record (a MessagePack map keyed
// by field name); UnmarshalBinary replaces the whole value, or returns an error and leaves
// the value unchanged. The streaming forms for the state file are in telemetry_msgpack.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/error.h"
#include "core/observation.h"
#include "core/point_list.h"

namespace plx::core {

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
  void AddDataPoint(double value, Ts ts) { points_.AddDataPoint(value, ts); }
  // Adds to the point of that second, or stores a new point.
  void SumDataPoint(double value, Ts ts) { points_.SumDataPoint(value, ts); }
  bool ContainsTimestamp(Ts ts) const { return points_.ContainsTimestamp(ts); }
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
  Error UnmarshalBinary(std::string_view bytes);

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

// One snapshot's points per key, and each key's type.
//
// The snapshot fills matrices of up to millions of keys, and its reader (the dispatcher)
// needs only the points: the type table is therefore built when first asked for (Types,
// GetObservationVector). Until then AddPoints(key, type, Points&&) notes each new key's
// type beside its point list, found again by the list's storage, which neither moving
// the matrix nor growing the table moves; anything that could change a noted list
// builds the type table first. So a matrix reads the same whichever way it was filled.
class ObservationMatrix {
 public:
  ObservationMatrix() = default;
  ObservationMatrix(const ObservationMatrix& o);
  ObservationMatrix& operator=(const ObservationMatrix& o);
  ObservationMatrix(ObservationMatrix&&) noexcept = default;
  ObservationMatrix& operator=(ObservationMatrix&&) noexcept = default;

  void AddObservation(const Observation& o);
  // AddObservation for a run of points of one key: appends them in order and sets the
  // key's type, with one lookup per table instead of one per point. Nothing is stored
  // for an empty run.
  void AddPoints(const ObservationKey& key, uint8_t type, std::span<const DataPoint> points);
  // The same, taking over the key and the points (the snapshot's hot path): a key not yet
  // in the matrix gets the list itself, and its type is noted rather than stored (see
  // above).
  void AddPoints(ObservationKey key, uint8_t type, Points&& points);
  // Makes room for `keys` keys, so that filling a large matrix never rehashes.
  void Reserve(size_t keys) { values_.reserve(keys); }
  std::vector<ObservationKey> GetObservationKeys() const;
  // A copy of the key's points; type 0 and no points when the key is absent. Hot
  // readers iterate Values() instead.
  ObservationVector GetObservationVector(const ObservationKey& key) const;

  const absl::flat_hash_map<ObservationKey, Points>& Values() const { return values_; }
  // Builds the type table on first use after AddPoints(..., Points&&): not safe to call
  // concurrently with any other use, even of const members.
  const absl::flat_hash_map<ObservationKey, uint8_t>& Types() const {
    SettleTypes();
    return types_;
  }
  size_t Size() const { return values_.size(); }
  bool Empty() const { return values_.empty(); }

 private:
  struct NotedType {
    const DataPoint* points;  // the key's point list's storage
    uint8_t type;
  };

  // Moves the noted types into types_.
  void SettleTypes() const;

  absl::flat_hash_map<ObservationKey, Points> values_;
  mutable absl::flat_hash_map<ObservationKey, uint8_t> types_;
  // Types of keys whose point lists have not changed since AddPoints took them over.
  mutable std::vector<NotedType> noted_;
};

inline ObservationMatrix NewObservationMatrix() {
  return ObservationMatrix();
}

struct Deriver {
  double PrevVal = 0;
  Ts PrevTs;  // 0: no previous value

  // (value - PrevVal) / (ts - PrevTs) when PrevTs != 0, PrevTs < ts and value >= PrevVal;
  // otherwise 0. Changes nothing.
  double Derivative(double value, Ts ts) const;
  // Derivative, then (value, ts) becomes the base (also when the rate is 0).
  double Add(double value, Ts ts);
  Ts CurrentTs() const { return PrevTs; }

  std::string MarshalBinary() const;
  Error UnmarshalBinary(std::string_view bytes);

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
  void Add(double value, Ts ts);
  // The rate of the running total since the Deriver's base second; ts becomes the base.
  // Without a Deriver (a counter that was never added to, or read from a record that had
  // none), one is created with base (0, 0) first: the rate is then 0 and the running
  // total at ts becomes the base, so the next call gives a true rate.
  double Derivative(Ts ts);
  Ts CurrentTs() const { return deriver_ ? deriver_->PrevTs : Ts(); }
  double Value() const { return counter_; }
  const Deriver* GetDeriver() const { return deriver_ ? &*deriver_ : nullptr; }
  void SetDeriver(const Deriver& d) { deriver_ = d; }

  std::string MarshalBinary() const;
  Error UnmarshalBinary(std::string_view bytes);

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

}  // namespace plx::core
