// The accumulator's per-key state. The persisted record has five tables keyed by
// ObservationKey (Metrics, Counters, Derivatives, LastSeen, LastFlushed); they are kept
// here as one table whose entries record which of the five hold the key, so that a
// sample costs one hash lookup and the key is stored once instead of once per table. Membership
// bits keep the five tables exactly as they would be apart: a key can be in some tables and not in
// others (a gauge has no counter; a key read from a state file may lack any of them).
//
// Lookups take a KeyRef (host, name view), so a sample for a known key allocates nothing.
// Entries live in nodes: a KeyState never moves while its key is in the table.
// Not thread-safe; the accumulator's owner serialises all use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/node_hash_map.h"
#include "absl/hash/hash.h"
#include "core/observation.h"
#include "core/telemetry.h"
#include "core/ts.h"

namespace plx::accum {

// Membership bits of KeyState::tables, one per persisted table.
enum TableBit : uint8_t {
  kInMetrics = 1 << 0,
  kInCounters = 1 << 1,
  kInDerivatives = 1 << 2,
  kInLastSeen = 1 << 3,
  kInLastFlushed = 1 << 4,
};
inline constexpr uint8_t kAllTables =
    kInMetrics | kInCounters | kInDerivatives | kInLastSeen | kInLastFlushed;

struct KeyState {
  uint8_t tables = 0;  // TableBit set
  // Points at the front of `vector` that the snapshot under way has already cut; they
  // are removed when it ends. 0 outside Snapshot.
  uint32_t flushedThisSnapshot = 0;
  core::Ts lastSeen;
  core::Ts lastFlushed;
  // The series' type and points. Its Host and Name are left empty: the series belongs
  // to the table's key (or to seriesKey), so the name is stored once, by the table.
  core::ObservationVector vector;
  core::Counter counter;
  core::Deriver deriver;
  // The series' own host and name where they differ from the key's, which only a state
  // file can make so; null otherwise.
  std::unique_ptr<core::ObservationKey> seriesKey;

  bool In(TableBit t) const { return (tables & t) != 0; }
  uint64_t SeriesHost(const core::ObservationKey& key) const {
    return seriesKey ? seriesKey->Host : key.Host;
  }
  std::string_view SeriesName(const core::ObservationKey& key) const {
    return seriesKey ? seriesKey->Name : key.Name;
  }
  // Takes a series read whole, with its own host and name, for `key`: keeps its type and
  // points, and its host and name only where they differ from the key's.
  void SetSeries(const core::ObservationKey& key, core::ObservationVector v) {
    if (v.Host != key.Host || v.Name != key.Name) {
      seriesKey = std::make_unique<core::ObservationKey>(core::ObservationKey{v.Host, v.Name});
    } else {
      seriesKey.reset();
    }
    v.Host = 0;
    v.Name = std::string();
    vector = std::move(v);
  }
  // The series as a whole vector, with its host and name (a copy).
  core::ObservationVector Series(const core::ObservationKey& key) const {
    core::ObservationVector v = vector;
    v.Host = SeriesHost(key);
    v.Name = std::string(SeriesName(key));
    return v;
  }
  // LastFlushed[key], 0 when the key is not in that table.
  core::Ts LastFlushedOrZero() const { return In(kInLastFlushed) ? lastFlushed : core::Ts(); }
};

// A key without its own copy of the name. `hash`, when set, is KeyHash's value for it,
// computed once by a caller that looks the key up more than once (prefetch, then insert).
struct KeyRef {
  uint64_t host = 0;
  std::string_view name;
  std::optional<size_t> hash;
};

struct KeyHash {
  using is_transparent = void;
  static size_t Of(uint64_t host, std::string_view name) { return absl::HashOf(host, name); }
  size_t operator()(const KeyRef& k) const { return k.hash ? *k.hash : Of(k.host, k.name); }
  size_t operator()(const core::ObservationKey& k) const { return Of(k.Host, k.Name); }
};

struct KeyEq {
  using is_transparent = void;
  static KeyRef Ref(const KeyRef& k) { return k; }
  static KeyRef Ref(const core::ObservationKey& k) { return KeyRef{k.Host, k.Name, std::nullopt}; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    KeyRef x = Ref(a), y = Ref(b);
    return x.host == y.host && x.name == y.name;
  }
};

using KeyTable = absl::node_hash_map<core::ObservationKey, KeyState, KeyHash, KeyEq>;

// Pointers to the entries of `keys` (a KeyTable, const or not) in the order of their
// addresses. Hash order is random in memory; walking a large table in memory order lets
// the processor fetch entries ahead instead of missing its cache on nearly every one.
// The pointers stay valid until their entry is erased.
template <class Table>
auto InMemoryOrder(Table& keys) {
  using Ptr = decltype(&*keys.begin());
  std::vector<Ptr> entries;
  entries.reserve(keys.size());
  for (auto& e : keys) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), std::less<Ptr>());
  return entries;
}

// The persisted part of the accumulator: the five tables, LastFlush and SeenDelayed.
struct PersistedState {
  KeyTable keys;
  core::Ts lastFlush;
  bool seenDelayed = false;
};

}  // namespace plx::accum
