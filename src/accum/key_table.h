// The accumulator's per-key state. The persisted record has five tables keyed by
// ObservationKey (Metrics, Counters, Derivatives, LastSeen, LastFlushed); they are kept
// here as one table whose entries record which of the five hold the key, so that a
// sample costs one hash lookup and the key is stored once instead of once per table. Membership
// bits keep the five tables exactly as they would be apart: a key can be in some tables and not in
// others (a gauge has no counter; a key read from a state file may lack any of them).
//
// Lookups take a KeyRef (host, name view), so a sample for a known key allocates nothing.
// Each entry is one block holding its key, its state and its name (at its exact
// length), so the name is stored once and a lookup that finds the key reads one block;
// the table itself holds a pointer per key. A block is a heap block of its own, or a
// piece of a slab for keys added in bulk (FindOrAddBulk). An entry never moves while its
// key is in the table.
// Not thread-safe; the accumulator's owner serialises all use.
#pragma once

#include <algorithm>
#include <bit>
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
#include "core/error.h"
#include "core/huge_pages.h"
#include "core/ts.h"
#include "metric/name_hash.h"
#include "metric/observation.h"
#include "metric/telemetry.h"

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
  metric::CompactVector vector;
  metric::Counter counter;
  metric::Deriver deriver;
  // The series' own host and name where they differ from the key's, which only a state
  // file can make so; null otherwise.
  std::unique_ptr<metric::ObservationKey> seriesKey;

  bool In(TableBit t) const { return (tables & t) != 0; }
  uint64_t SeriesHost(const StoredKey& key) const { return seriesKey ? seriesKey->Host : key.Host; }
  std::string_view SeriesName(const StoredKey& key) const {
    return seriesKey ? std::string_view(seriesKey->Name) : key.Name;
  }
  // Takes a series read whole, with its own host and name, for `key`: keeps its type and
  // points, and its host and name only where they differ from the key's.
  void SetSeries(const StoredKey& key, const metric::ObservationVector& v) {
    SetSeries(key, v.Host, v.Name, metric::CompactVector::From(v));
  }
  // The same for a series whose parts were read apart (a state file's fast path).
  void SetSeries(const StoredKey& key, uint64_t host, std::string_view name,
                 metric::CompactVector&& series) {
    if (host != key.Host || name != key.Name) {
      seriesKey =
          std::make_unique<metric::ObservationKey>(metric::ObservationKey{host, std::string(name)});
    } else {
      seriesKey.reset();
    }
    vector = std::move(series);
  }
  // The series as a whole vector, with its host and name (a copy).
  metric::ObservationVector Series(const StoredKey& key) const {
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
  static size_t Of(uint64_t host, std::string_view name) {
    return absl::HashOf(host, metric::HashableName(name));
  }
  static size_t Of(const KeyRef& k) { return k.hash ? *k.hash : Of(k.host, k.name); }
};

// The accumulator's keys and their state. Iteration yields KeyEntry (key and state) in
// no particular order; find takes a KeyRef, an ObservationKey or a StoredKey.
//
// Each slot holds the entry's address with the top bits of the key's hash in the bits an
// address leaves unused, so a lookup compares hashes before it reads an entry, and
// PrefetchEntry finds a key's entry without reading any (see there).
class KeyTable {
  // An entry's address (low kAddressBits) and the top bits of its key's hash.
  using Slot = uintptr_t;
  static constexpr int kAddressBits = 48;
  static constexpr Slot kAddressMask = (Slot{1} << kAddressBits) - 1;
  static_assert(sizeof(Slot) == 8, "tagged slots need 64-bit addresses");

  // Set in the slot of an entry carved from a slab (see FindOrAddBulk); entries are aligned,
  // so an address never has it.
  static constexpr Slot kInSlab = 1;
  static_assert(alignof(KeyEntry) >= 2);

  static Slot Tag(size_t hash) { return Slot{hash} & ~kAddressMask; }
  static KeyEntry* EntryOf(Slot s) {
    return reinterpret_cast<KeyEntry*>(s & kAddressMask & ~kInSlab);
  }

  // A lookup by hash alone: matches every slot whose tag agrees (PrefetchEntry).
  struct ByHash {
    size_t hash;
  };
  struct Lookup {
    KeyRef key;
    size_t hash;
  };
  static Lookup LookupOf(const KeyRef& k) { return Lookup{k, KeyHash::Of(k)}; }
  static Lookup LookupOf(const metric::ObservationKey& k) {
    return LookupOf(KeyRef{k.Host, k.Name, std::nullopt});
  }
  static Lookup LookupOf(const StoredKey& k) {
    return LookupOf(KeyRef{k.Host, k.Name, std::nullopt});
  }

  struct SlotHash {
    using is_transparent = void;
    size_t operator()(Slot s) const {
      const StoredKey& k = EntryOf(s)->first;
      return KeyHash::Of(k.Host, k.Name);
    }
    size_t operator()(const Lookup& l) const { return l.hash; }
    size_t operator()(const ByHash& h) const { return h.hash; }
  };
  struct SlotEq {
    using is_transparent = void;
    bool operator()(Slot a, Slot b) const { return a == b; }
    bool operator()(Slot s, const Lookup& l) const { return (*this)(l, s); }
    bool operator()(const Lookup& l, Slot s) const {
      if ((s & ~kAddressMask) != Tag(l.hash)) return false;
      const StoredKey& k = EntryOf(s)->first;
      return k.Host == l.key.host && k.Name == l.key.name;
    }
    bool operator()(Slot s, const ByHash& h) const { return (*this)(h, s); }
    bool operator()(const ByHash& h, Slot s) const { return (s & ~kAddressMask) == Tag(h.hash); }
  };
  using Set = absl::flat_hash_set<Slot, SlotHash, SlotEq>;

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
    Entry& operator*() const { return *EntryOf(*it_); }
    Entry* operator->() const { return EntryOf(*it_); }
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
  KeyTable(KeyTable&& o) noexcept : set_(std::move(o.set_)), slab_(o.slab_) {
    o.set_.clear();
    o.slab_ = nullptr;
  }
  KeyTable& operator=(KeyTable&& o) noexcept {
    if (this != &o) {
      clear();
      set_ = std::move(o.set_);
      slab_ = o.slab_;
      o.set_.clear();
      o.slab_ = nullptr;
    }
    return *this;
  }
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;

  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  void reserve(size_t n) { set_.reserve(n); }
  void clear() {
    for (Slot s : set_) Free(s);
    set_.clear();
    if (slab_) Unref(slab_);
    slab_ = nullptr;
  }

  iterator begin() { return iterator(set_.begin()); }
  iterator end() { return iterator(set_.end()); }
  const_iterator begin() const { return const_iterator(set_.begin()); }
  const_iterator end() const { return const_iterator(set_.end()); }

  template <class K>
  iterator find(const K& key) {
    return iterator(set_.find(LookupOf(key)));
  }
  template <class K>
  const_iterator find(const K& key) const {
    return const_iterator(set_.find(LookupOf(key)));
  }

  // Looking a key up reads its slot, then its entry, each most likely a cache miss in a
  // large table. A caller with many keys to look up asks for them ahead, in two steps:
  // PrefetchSlot(hash) first, then, once the slot has had time to arrive,
  // PrefetchEntry(hash), which finds the entry by the hash bits in the slots alone and
  // asks for its key, state and name. It returns that entry, or nullptr when no slot
  // agrees: a candidate, whose key the caller compares with its own (IsKey) once the
  // entry has arrived, and looks up in full (find) when it is not the one.
  void PrefetchSlot(size_t hash) const { set_.prefetch(ByHash{hash}); }
  KeyEntry* PrefetchEntry(size_t hash) {
    auto it = set_.find(ByHash{hash});
    if (it == set_.end()) return nullptr;
    KeyEntry* e = EntryOf(*it);
    const char* p = reinterpret_cast<const char*>(e);
    __builtin_prefetch(p, 1);
    __builtin_prefetch(p + 64, 1);
    __builtin_prefetch(p + sizeof(KeyEntry) - 1);  // the key's name begins there
    return e;
  }
  static bool IsKey(const KeyEntry& e, const KeyRef& key) {
    return e.first.Host == key.host && e.first.Name == key.name;
  }

  // The entry of `key`, created with an empty state when the key is new (then `added`
  // is true); the name is copied only then.
  std::pair<KeyEntry*, bool> FindOrAdd(const KeyRef& key) {
    return FindOrAddWith(key,
                         [](const KeyRef& k, size_t hash) { return New(k.host, k.name, hash); });
  }

  // FindOrAdd for many keys added at once (a state file's, at start): a new entry is
  // carved from a slab of kSlabBytes instead of a heap block of its own. A million keys
  // then cost a few hundred slabs instead of a million allocations, each of them first
  // touching fresh memory page by page; slabs ask for huge pages. An entry in a slab is
  // freed like any other (erased, purged, cleared): the slab goes back to the system
  // when its last entry is freed, so memory comes back as keys go, a slab at a time.
  std::pair<KeyEntry*, bool> FindOrAddBulk(const KeyRef& key) {
    return FindOrAddWith(
        key, [this](const KeyRef& k, size_t hash) { return NewInSlab(k.host, k.name, hash); });
  }

  // Removes and frees every entry for which pred(const KeyEntry&) is true.
  template <class Pred>
  void EraseIf(Pred pred) {
    absl::erase_if(set_, [&](Slot s) {
      if (!pred(static_cast<const KeyEntry&>(*EntryOf(s)))) return false;
      Free(s);
      return true;
    });
  }

 private:
  // The entry of `key`, made by newSlot(key, hash) when the key is new.
  template <class NewSlot>
  std::pair<KeyEntry*, bool> FindOrAddWith(const KeyRef& key, NewSlot newSlot) {
    bool added = false;
    const Lookup lookup = LookupOf(key);
    auto it = set_.lazy_emplace(lookup, [&](const auto& construct) {
      construct(newSlot(key, lookup.hash));
      added = true;
    });
    return {EntryOf(*it), added};
  }

  // A slab: this header, then entries one after another. Aligned to its size, so an
  // entry finds its slab by its address.
  struct Slab {
    size_t live;  // entries in it, plus one while it is the table's slab_
    size_t used;  // bytes taken from its start, this header included
  };
  static constexpr size_t kSlabBytes = core::kHugePageBytes;
  // Larger entries (long names) take a heap block of their own.
  static constexpr size_t kMaxInSlab = kSlabBytes / 16;

  static void CheckAddress(const void* block) {
    if ((reinterpret_cast<Slot>(block) & ~kAddressMask) != 0) {
      throw core::ProgrammingError("key table: an address wider than 48 bits");
    }
  }
  // Builds the entry in `block` (sizeof(KeyEntry) + name.size() bytes) and returns its slot.
  static Slot Construct(void* block, uint64_t host, std::string_view name, size_t hash) {
    char* chars = static_cast<char*>(block) + sizeof(KeyEntry);
    if (!name.empty()) std::memcpy(chars, name.data(), name.size());
    new (block) KeyEntry{StoredKey{host, std::string_view(chars, name.size())}, KeyState{}};
    return reinterpret_cast<Slot>(block) | Tag(hash);
  }
  static Slot New(uint64_t host, std::string_view name, size_t hash) {
    void* block = ::operator new(sizeof(KeyEntry) + name.size());
    try {
      CheckAddress(block);
    } catch (...) {
      ::operator delete(block);
      throw;
    }
    return Construct(block, host, name, hash);
  }
  Slot NewInSlab(uint64_t host, std::string_view name, size_t hash) {
    constexpr size_t kAlign = alignof(KeyEntry);
    const size_t bytes = (sizeof(KeyEntry) + name.size() + kAlign - 1) & ~(kAlign - 1);
    if (bytes > kMaxInSlab) return New(host, name, hash);
    if (!slab_ || kSlabBytes - slab_->used < bytes) {
      Slab* fresh = MapSlab();
      if (slab_) Unref(slab_);
      slab_ = fresh;
    }
    void* block = reinterpret_cast<char*>(slab_) + slab_->used;
    slab_->used += bytes;
    ++slab_->live;
    return Construct(block, host, name, hash) | kInSlab;
  }
  static Slab* MapSlab() {
    auto* slab = static_cast<Slab*>(core::MapHugePages(kSlabBytes));
    CheckAddress(slab);
    slab->live = 1;  // the table's own reference while it fills the slab
    slab->used = (sizeof(Slab) + alignof(KeyEntry) - 1) & ~(alignof(KeyEntry) - 1);
    return slab;
  }
  static void Unref(Slab* slab) {
    if (--slab->live == 0) core::UnmapHugePages(slab, kSlabBytes);
  }
  static void Free(Slot s) {
    KeyEntry* e = EntryOf(s);
    e->~KeyEntry();
    if (s & kInSlab) {
      Unref(reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(e) & ~(kSlabBytes - 1)));
    } else {
      ::operator delete(static_cast<void*>(e));
    }
  }

  Set set_;
  Slab* slab_ = nullptr;  // the slab FindOrAddBulk fills; null until the first
};

// Sorts pointers by address, as std::sort with std::less would. A million entries are
// sorted by their address bits, a few bits at a time (least significant digit first),
// which costs a few sequential passes instead of twenty comparisons per pointer. Only
// the bits in which the addresses differ are sorted on: the span from the lowest to the
// highest, without the low bits that alignment leaves zero in all of them.
template <class T>
void SortByAddress(std::vector<T*>& ptrs) {
  constexpr size_t kRadixFrom = 4096;  // below this, comparisons win
  if (ptrs.size() < kRadixFrom) {
    std::sort(ptrs.begin(), ptrs.end(), std::less<T*>());
    return;
  }
  auto bits = [](T* p) { return reinterpret_cast<uintptr_t>(p); };
  uintptr_t lo = UINTPTR_MAX;
  uintptr_t hi = 0;
  uintptr_t any = 0;
  for (T* p : ptrs) {
    lo = std::min(lo, bits(p));
    hi = std::max(hi, bits(p));
    any |= bits(p);
  }
  const int shift = std::countr_zero(any | (uintptr_t{1} << 63));
  const int width = std::bit_width((hi - lo) >> shift);
  constexpr int kDigitBits = 11;
  constexpr size_t kDigits = size_t{1} << kDigitBits;
  std::vector<T*> other(ptrs.size());
  std::vector<size_t> start(kDigits);
  for (int at = 0; at < width; at += kDigitBits) {
    const int by = shift + at;
    auto digit = [&](T* p) { return ((bits(p) - lo) >> by) & (kDigits - 1); };
    std::fill(start.begin(), start.end(), 0);
    for (T* p : ptrs) ++start[digit(p)];
    size_t sum = 0;
    for (size_t& s : start) sum += std::exchange(s, sum);
    for (T* p : ptrs) other[start[digit(p)]++] = p;
    ptrs.swap(other);
  }
}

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
  SortByAddress(entries);
  return entries;
}

// The persisted part of the accumulator: the five tables, LastFlush and SeenDelayed.
struct PersistedState {
  KeyTable keys;
  core::Ts lastFlush;
  bool seenDelayed = false;
};

}  // namespace plx::accum
