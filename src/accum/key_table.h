// The accumulator's per-key state. The persisted record has five tables keyed by
// ObservationKey (Metrics, Counters, Derivatives, LastSeen, LastFlushed); they are kept
// here as one table whose entries record which of the five hold the key, so that a
// sample costs one hash lookup and the key is stored once instead of once per table. Membership
// bits keep the five tables exactly as they would be apart: a key can be in some tables and not in
// others (a gauge has no counter; a key read from a state file may lack any of them).
//
// Lookups take a KeyRef (host, name view), so a sample for a known key allocates nothing.
// Each entry is one heap block holding its key, its state and its name (at its exact
// length), so the name is stored once and a lookup that finds the key reads one block;
// the table itself holds a pointer per key. An entry never moves while its key is in
// the table.
// Not thread-safe; the accumulator's owner serialises all use.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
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

// A table entry's key: its host and its name, which lives in the entry's own block.
struct StoredKey {
  uint64_t Host = 0;
  std::string_view Name;
};

struct KeyState {
  uint8_t tables = 0;  // TableBit set
  // Points at the front of `vector` that the snapshot under way has already cut; they
  // are removed when it ends. 0 outside Snapshot.
  uint32_t flushedThisSnapshot = 0;
  core::Ts lastSeen;
  core::Ts lastFlushed;
  // The series' type and points. Its host and name are the table's key (or seriesKey),
  // so the name is stored once, by the table.
  core::CompactVector vector;
  core::Counter counter;
  core::Deriver deriver;
  // The series' own host and name where they differ from the key's, which only a state
  // file can make so; null otherwise.
  std::unique_ptr<core::ObservationKey> seriesKey;

  bool In(TableBit t) const { return (tables & t) != 0; }
  uint64_t SeriesHost(const StoredKey& key) const { return seriesKey ? seriesKey->Host : key.Host; }
  std::string_view SeriesName(const StoredKey& key) const {
    return seriesKey ? std::string_view(seriesKey->Name) : key.Name;
  }
  // Takes a series read whole, with its own host and name, for `key`: keeps its type and
  // points, and its host and name only where they differ from the key's.
  void SetSeries(const StoredKey& key, const core::ObservationVector& v) {
    if (v.Host != key.Host || v.Name != key.Name) {
      seriesKey = std::make_unique<core::ObservationKey>(core::ObservationKey{v.Host, v.Name});
    } else {
      seriesKey.reset();
    }
    vector = core::CompactVector::From(v);
  }
  // The series as a whole vector, with its host and name (a copy).
  core::ObservationVector Series(const StoredKey& key) const {
    return vector.ToVector(SeriesHost(key), std::string(SeriesName(key)));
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

// One entry of the table: `first` is the key, `second` its state (the shape of a map's
// element, so entries read as (key, state) pairs). The name's bytes follow the entry in
// its block.
struct KeyEntry {
  StoredKey first;
  KeyState second;
};

struct KeyHash {
  using is_transparent = void;
  static size_t Of(uint64_t host, std::string_view name) { return absl::HashOf(host, name); }
  size_t operator()(const KeyRef& k) const { return k.hash ? *k.hash : Of(k.host, k.name); }
  size_t operator()(const KeyEntry* e) const { return Of(e->first.Host, e->first.Name); }
};

struct KeyEq {
  using is_transparent = void;
  static KeyRef Ref(const KeyRef& k) { return k; }
  static KeyRef Ref(const core::ObservationKey& k) { return KeyRef{k.Host, k.Name, std::nullopt}; }
  static KeyRef Ref(const StoredKey& k) { return KeyRef{k.Host, k.Name, std::nullopt}; }
  static KeyRef Ref(const KeyEntry* e) { return Ref(e->first); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    KeyRef x = Ref(a), y = Ref(b);
    return x.host == y.host && x.name == y.name;
  }
};

// The accumulator's keys and their state. Iteration yields KeyEntry (key and state) in
// no particular order; find takes a KeyRef, an ObservationKey or a StoredKey.
class KeyTable {
  using Set = absl::flat_hash_set<KeyEntry*, KeyHash, KeyEq>;

  template <class SetIt, class Entry>
  class Iter {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = KeyEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = Entry*;
    using reference = Entry&;

    Iter() = default;
    explicit Iter(SetIt it) : it_(it) {}
    Entry& operator*() const { return **it_; }
    Entry* operator->() const { return *it_; }
    Iter& operator++() {
      ++it_;
      return *this;
    }
    Iter operator++(int) {
      Iter old = *this;
      ++it_;
      return old;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.it_ == b.it_; }

   private:
    SetIt it_;
  };

 public:
  using value_type = KeyEntry;
  using iterator = Iter<Set::iterator, KeyEntry>;
  using const_iterator = Iter<Set::const_iterator, const KeyEntry>;

  KeyTable() = default;
  ~KeyTable() { clear(); }
  KeyTable(KeyTable&& o) noexcept : set_(std::move(o.set_)) { o.set_.clear(); }
  KeyTable& operator=(KeyTable&& o) noexcept {
    if (this != &o) {
      clear();
      set_ = std::move(o.set_);
      o.set_.clear();
    }
    return *this;
  }
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  void reserve(size_t n) { set_.reserve(n); }
  void clear() {
    for (KeyEntry* e : set_) Free(e);
    set_.clear();
  }

  iterator begin() { return iterator(set_.begin()); }
  iterator end() { return iterator(set_.end()); }
  const_iterator begin() const { return const_iterator(set_.begin()); }
  const_iterator end() const { return const_iterator(set_.end()); }

  template <class K>
  iterator find(const K& key) {
    return iterator(set_.find(KeyEq::Ref(key)));
  }
  template <class K>
  const_iterator find(const K& key) const {
    return const_iterator(set_.find(KeyEq::Ref(key)));
  }
  // Asks the processor for the key's slot (not yet its entry).
  void prefetch(const KeyRef& key) const { set_.prefetch(key); }

  // The entry of `key`, created with an empty state when the key is new (then `added`
  // is true); the name is copied only then.
  std::pair<KeyEntry*, bool> FindOrAdd(const KeyRef& key) {
    bool added = false;
    auto it = set_.lazy_emplace(key, [&](const auto& construct) {
      construct(New(key.host, key.name));
      added = true;
    });
    return {*it, added};
  }

  // Removes and frees every entry for which pred(const KeyEntry&) is true.
  template <class Pred>
  size_t EraseIf(Pred pred) {
    return absl::erase_if(set_, [&](KeyEntry* e) {
      if (!pred(static_cast<const KeyEntry&>(*e))) return false;
      Free(e);
      return true;
    });
  }

 private:
  static KeyEntry* New(uint64_t host, std::string_view name) {
    void* block = ::operator new(sizeof(KeyEntry) + name.size());
    char* chars = static_cast<char*>(block) + sizeof(KeyEntry);
    if (!name.empty()) std::memcpy(chars, name.data(), name.size());
    return new (block) KeyEntry{StoredKey{host, std::string_view(chars, name.size())}, KeyState{}};
  }
  static void Free(KeyEntry* e) {
    const size_t bytes = sizeof(KeyEntry) + e->first.Name.size();
    e->~KeyEntry();
    ::operator delete(static_cast<void*>(e), bytes);
  }

  Set set_;
};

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
