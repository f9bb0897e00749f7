#include "accum/aggregator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "absl/hash/hash.h"
#include "accum/state_codec.h"

namespace plx::accum {

namespace {

// The smallest positive double: values below it (0, negatives, NaN) are no samples.
constexpr double kSmallestPositive = std::numeric_limits<double>::denorm_min();

// How many observations ahead Add asks for names, table slots, entries, and the newest
// points of their series (see Add). Measured with BM_AddExistingKeys at 10k and 1M keys,
// and names with the complete agent, whose batches wait in `incoming` long enough to
// leave the cache.
constexpr size_t kNamesAhead = 32;
constexpr size_t kSlotsAhead = 16;
constexpr size_t kEntriesAhead = 8;
constexpr size_t kPointsAhead = 4;
static_assert(kPointsAhead < kEntriesAhead && kEntriesAhead < kSlotsAhead &&
              kSlotsAhead < kNamesAhead);

core::Logger* NopLoggerInstance() {
  static core::NopLogger nop;
  return &nop;
}

bool IsCounting(uint8_t type) {
  return type == metric::kTypeCounter || type == metric::kTypeTimer;
}

// From this capacity on a series' store grows ahead of filling up (GrowAhead).
constexpr size_t kGrowAheadFrom = 32;

// A store that fills up grows to twice its size. Keys that arrived together (a restart, a
// new fleet of senders) with a point a second each fill up in the same second and would all
// grow at once: at a million keys a second's work for the thread that adds the input, which
// then falls behind it. From kGrowAheadFrom points on, a store grows instead once it is
// within a share of its capacity that depends on the key (on its entry's address), up to a
// quarter: for keys a second, growth from 64 points spreads over 16 seconds instead of one.
// A store that would have grown anyway ends at the same size; one that stays within three
// quarters of its capacity (a key every 2 s, say, under 64 points a minute) never grows.
void GrowAhead(KeyState& st) {
  metric::CompactVector& vec = st.vector;
  const size_t capacity = vec.Capacity();
  if (capacity < kGrowAheadFrom) return;
  const size_t ahead = absl::HashOf(&st) % (capacity / 4);
  if (vec.Size() + ahead >= capacity) vec.Reserve(2 * capacity);
}

}  // namespace

// What one snapshot pass collects: its matrix, filled as the keys are walked. Table keys
// are distinct, so a series named by its key goes in without a lookup. A series whose
// own host and name differ from its key's (only a state file makes one) might share
// them with another key's; those wait in `named` and are merged in by lookup at the end.
struct Aggregator::Pass {
  struct Named {
    uint64_t host;
    std::string_view name;  // the entry's seriesKey: lives until the purge
    uint8_t type;
    std::vector<metric::DataPoint> points;
  };

  core::Ts open;  // start of the interval the snapshot time lies in: not flushed yet
  metric::ObservationMatrix matrix;
  std::vector<Named> named;
  // The points one key gives, gathered before they are copied into its entry; reused.
  std::vector<metric::DataPoint> gathered;
  size_t flushed = 0;  // most points flushed from one key
  bool more = false;   // some key has a further finished interval

  metric::ObservationMatrix TakeMatrix() {
    for (Named& n : named) {
      matrix.AddPoints(metric::ObservationKey{n.host, std::string(n.name)}, n.type, n.points);
    }
    named.clear();
    matrix.ShrinkToFit();
    return std::exchange(matrix, metric::ObservationMatrix());
  }
};

Aggregator::Aggregator(core::Clock& clock) : clock_(&clock), logger_(NopLoggerInstance()) {}

void Aggregator::SetLogger(core::Logger* logger) {
  logger_ = logger ? logger : NopLoggerInstance();
}

void Aggregator::SetDelayed(std::vector<std::string> prefixes) {
  delayed_ = std::move(prefixes);
}

bool Aggregator::IsDelayedMetric(std::string_view name) const {
  return std::any_of(delayed_.begin(), delayed_.end(),
                     [&](const std::string& p) { return name.starts_with(p); });
}

void Aggregator::Add(std::span<const metric::Observation> observations, uint64_t defaultHost) {
  Add(observations, defaultHost, clock_->NowTs());
}

void Aggregator::Add(std::span<const metric::Observation> observations, uint64_t defaultHost,
                     core::Ts now) {
  auto hostOf = [defaultHost](const metric::Observation& o) {
    return o.Host != 0 ? o.Host : defaultHost;
  };
  // With many keys nearly every sample misses the cache three times: on the table's
  // slot, on the key's entry, and on the newest point of the key's series; a fourth, on
  // the name itself, when the batch waited in a queue. All are asked for ahead, in
  // steps, so that the misses of several samples overlap: the name kNamesAhead samples
  // early (hashing it needs its bytes), the slot kSlotsAhead samples early, the entry (found
  // through the slot, by then in the cache) kEntriesAhead samples early, and the newest point
  // (found through the entry) after looking the key up kPointsAhead samples early. Each name is
  // hashed once; the hash and the entry found wait in `ring` for the sample's own turn.
  const size_t n = observations.size();
  struct Ahead {
    uint64_t host;
    size_t hash;
    KeyEntry* candidate;  // the entry PrefetchEntry found by hash alone, or nullptr
    KeyState* entry;      // nullptr: a key new when looked up (it may exist by its turn)
  };
  std::array<Ahead, kSlotsAhead> ring;
  auto slotAhead = [&](size_t i) {
    const metric::Observation& o = observations[i];
    Ahead& a = ring[i % kSlotsAhead];
    a.host = hostOf(o);
    a.hash = KeyHash::Of(a.host, o.Name);
    state_.keys.PrefetchSlot(a.hash);
  };
  auto entryAhead = [&](size_t i) {
    Ahead& a = ring[i % kSlotsAhead];
    a.candidate = state_.keys.PrefetchEntry(a.hash);
  };
  // The candidate is nearly always the key's entry; otherwise (another key whose hash
  // bits agree, or a key added since) the key is looked up in full.
  auto pointsAhead = [&](size_t i) {
    Ahead& a = ring[i % kSlotsAhead];
    const KeyRef key{a.host, observations[i].Name, a.hash};
    if (a.candidate && KeyTable::IsKey(*a.candidate, key)) {
      a.entry = &a.candidate->second;
    } else {
      auto it = state_.keys.find(key);
      a.entry = it != state_.keys.end() ? &it->second : nullptr;
    }
    if (a.entry) a.entry->vector.PrefetchNewest();
  };
  auto nameAhead = [&](size_t i) {
    const std::string& name = observations[i].Name;
    __builtin_prefetch(name.data());
    if (name.size() > 1) __builtin_prefetch(name.data() + name.size() - 1);
  };
  for (size_t i = 0; i < std::min(n, kNamesAhead); ++i) nameAhead(i);
  for (size_t i = 0; i < std::min(n, kSlotsAhead); ++i) slotAhead(i);
  for (size_t i = 0; i < std::min(n, kEntriesAhead); ++i) entryAhead(i);
  for (size_t i = 0; i < std::min(n, kPointsAhead); ++i) pointsAhead(i);
  for (size_t i = 0; i < n; ++i) {
    const Ahead a = ring[i % kSlotsAhead];
    if (i + kNamesAhead < n) nameAhead(i + kNamesAhead);
    if (i + kSlotsAhead < n) slotAhead(i + kSlotsAhead);
    if (i + kEntriesAhead < n) entryAhead(i + kEntriesAhead);
    if (i + kPointsAhead < n) pointsAhead(i + kPointsAhead);
    KeyState& st = a.entry ? *a.entry : EntryFor(observations[i], a.host, a.hash);
    AddOne(observations[i], a.host, st, now);
  }
}

KeyState& Aggregator::EntryFor(const metric::Observation& o, uint64_t host, size_t hash) {
  // One lookup; the key's name is copied only when the key is new.
  return state_.keys.FindOrAdd(KeyRef{host, o.Name, hash}).first->second;
}

void Aggregator::AddOne(const metric::Observation& o, uint64_t host, KeyState& st, core::Ts now) {
  st.lastSeen = now;
  st.tables |= kInLastSeen;

  if (o.Timestamp < st.LastFlushedOrZero()) {
    if (!staleWarned_) {
      logger_->Printf("metric {} is stale (ts={}, lastFlush={}), skipping aggregation", o.Name,
                      o.Timestamp.sec, st.lastFlushed.sec);
      staleWarned_ = true;
    }
    return;
  }
  if (uint64_t{o.Timestamp.sec} > uint64_t{now.sec} + kFutureHorizon) {
    if (!futureWarned_) {
      logger_->Printf("metric {} is too far in the future (ts={}, now={}), skipping aggregation",
                      o.Name, o.Timestamp.sec, now.sec);
      futureWarned_ = true;
    }
    return;
  }

  if (!st.In(kInMetrics)) {
    st.vector = metric::CompactVector(o.Type);
    st.tables |= kInMetrics;
    if (IsCounting(o.Type)) {
      // Running total 0 with its rate base at the second before the first sample.
      st.counter = metric::Counter();
      st.counter.Add(0, o.Timestamp.Sub(1));
      st.tables |= kInCounters;
    } else if (o.Type == metric::kTypeDerivative) {
      // The first cumulative value only primes the rate state.
      st.deriver = metric::Deriver();
      st.deriver.Add(o.Value, o.Timestamp);
      st.tables |= kInDerivatives;
      return;
    }
  }

  GrowAhead(st);
  if (IsCounting(o.Type)) {
    st.vector.SumDataPoint(o.Value, o.Timestamp);
  } else if (o.Type == metric::kTypeDerivative) {
    if (!st.In(kInDerivatives) || st.vector.ContainsTimestamp(o.Timestamp)) return;
    double rate = st.deriver.Add(o.Value, o.Timestamp);
    if (rate >= kSmallestPositive) st.vector.AddDataPoint(rate, o.Timestamp);
  } else if (o.Value >= kSmallestPositive && !st.vector.ContainsTimestamp(o.Timestamp)) {
    st.vector.AddDataPoint(o.Value, o.Timestamp);
  }
}

std::vector<metric::ObservationMatrix> Aggregator::Snapshot(core::Ts at) {
  const bool flush = state_.lastFlush.sec != 0
                         ? state_.lastFlush.Floor(kInterval) < at.Floor(kInterval)
                         : at.sec % kInterval == 0;
  std::vector<metric::ObservationMatrix> out;
  if (!flush) {
    logger_->Printf("flushed {} observation intervals", 0);
    return out;
  }
  logger_->Printf("flushing observations at timestamp {} with LastFlush {}", at.sec,
                  state_.lastFlush.sec);
  state_.seenDelayed = false;

  const auto entries = InMemoryOrder(state_.keys);
  Pass pass;
  pass.open = at.Floor(kInterval);
  // The first pass takes nearly every key; each later one at most the keys of the one
  // before. Room the pass does not use is given back (TakeMatrix).
  size_t expected = entries.size();
  do {
    pass.flushed = 0;
    pass.more = false;
    pass.matrix.Reserve(expected);
    for (auto* entry : entries) {
      if (entry->second.In(kInMetrics)) FlushOldest(entry->first, entry->second, at, pass);
    }
    if (pass.flushed >= 1) {
      out.push_back(pass.TakeMatrix());
      expected = out.back().Size();
    } else {
      pass.named.clear();
      pass.matrix = metric::ObservationMatrix();
    }
  } while (pass.more);
  // Each pass takes one interval from the front of a series. Removing the points once
  // per snapshot instead of once per pass keeps a long backlog (a series restored from a
  // state file, samples stamped far ahead) linear in its length rather than quadratic.
  for (auto* entry : entries) {
    KeyState& st = entry->second;
    if (st.flushedThisSnapshot == 0) continue;
    st.vector.FlushN(st.flushedThisSnapshot);
    st.flushedThisSnapshot = 0;
  }

  Purge(at);
  state_.lastFlush = at;
  logger_->Printf("flushed {} observation intervals", out.size());
  return out;
}

void Aggregator::FlushOldest(const StoredKey& key, KeyState& st, core::Ts at, Pass& pass) {
  metric::CompactVector& vec = st.vector;
  // Points an earlier pass of this snapshot took are still at the front (see Snapshot).
  const std::span<const metric::DataPoint> points =
      std::span(vec.GetPoints()).subspan(st.flushedThisSnapshot);
  const size_t n = points.size();
  if (n == 0) return;
  const core::Ts start = points.front().Timestamp.Floor(kInterval);
  if (start >= pass.open) return;

  if (IsDelayedMetric(key.Name)) {
    state_.seenDelayed = true;
    const bool reached = points.back().Timestamp >= start.Add(kInterval - 1);
    const uint64_t lastSeen = st.In(kInLastSeen) ? st.lastSeen.sec : 0;
    const bool quiet = uint64_t{at.sec} >= lastSeen + kDelayedFlushAge;
    if (!reached && !quiet) return;
  }

  metric::Counter* counter = st.In(kInCounters) ? &st.counter : nullptr;
  std::vector<metric::DataPoint>& taken = pass.gathered;
  taken.clear();
  // Points ascend, so the interval ends at the first point at or past its end.
  const uint64_t end = uint64_t{start.sec} + kInterval;
  size_t j = 0;
  for (; j < n; ++j) {
    const metric::DataPoint& p = points[j];
    if (p.Timestamp.sec >= end) {
      if (j < n - 1 && p.Timestamp.Floor(kInterval) < pass.open) {
        if (!pass.more) {
          logger_->Printf(
              "more metrics remain for host={}, {}: ix={},len={} (currentInterval={}, "
              "startTs={})",
              st.SeriesHost(key), st.SeriesName(key), j, n - 1, start.sec, p.Timestamp.sec);
        }
        pass.more = true;
      }
      break;
    }
    double value = p.Value;
    if (counter) {
      // The base moves to the second before this one when seconds without samples lie
      // between, so each second's rate is its own sum and never spread over a gap; a
      // negative sum lowers the running total and yields no point.
      const core::Ts before = p.Timestamp.Sub(1);
      if (counter->CurrentTs() != before) counter->Derivative(before);
      counter->Add(value, p.Timestamp);
      value = counter->Derivative(p.Timestamp);
    }
    // A value no double holds (a sum or rate that overflowed) cannot be reported.
    if (value >= kSmallestPositive && std::isfinite(value))
      taken.push_back(metric::DataPoint{value, p.Timestamp});
  }
  if (!taken.empty()) {
    // The matrix entry carries the series' own host and name, which are the key's except
    // in a state file that says otherwise.
    if (st.seriesKey) {
      pass.named.push_back(Pass::Named{st.SeriesHost(key), st.SeriesName(key), vec.Type, taken});
    } else {
      pass.matrix.AddDistinct(key.Host, key.Name, vec.Type, taken);
    }
  }
  st.flushedThisSnapshot += static_cast<uint32_t>(j);
  st.lastFlushed = start.Add(kInterval);
  st.tables |= kInLastFlushed;
  pass.flushed = std::max(pass.flushed, j);
}

void Aggregator::Purge(core::Ts at) {
  state_.keys.EraseIf([&](const KeyEntry& entry) {
    const KeyState& st = entry.second;
    if (!st.In(kInLastSeen)) return false;
    // Points stamped ahead of the clock wait for their interval to end; the key lives
    // until they are flushed, however long ago its last sample arrived.
    if (st.In(kInMetrics) && st.vector.Size() > 0) return false;
    const uint64_t age = IsDelayedMetric(entry.first.Name) ? kDelayedPurgeAge : kPurgeAge;
    return uint64_t{st.lastSeen.sec} + age < at.sec;
  });
}

core::Error Aggregator::Save(core::ByteWriter& out) const {
  SaveReport report;
  core::Error err = WriteState(state_, out, &report);
  if (report.keysLeftOut > 0) {
    logger_->Printf("state: left out {} keys whose names exceed {} bytes", report.keysLeftOut,
                    kMaxStateText);
  }
  if (report.seriesCut > 0) {
    logger_->Printf("state: kept only the newest {} points of {} series", kMaxStatePoints,
                    report.seriesCut);
  }
  return err;
}

core::Error Aggregator::SaveFile(const std::string& path) const {
  return core::WriteFileAtomically(path, [this](core::ByteWriter& w) { return Save(w); });
}

core::Error Aggregator::Load(core::ByteReader& in) {
  // Built aside and swapped in only when complete and valid.
  PersistedState next;
  if (core::Error err = LoadState(in, *clock_, kMaxStateAge, next); !err.ok()) return err;
  state_ = std::move(next);
  return {};
}

const KeyEntry* Aggregator::Find(const metric::ObservationKey& key, TableBit table) const {
  auto it = state_.keys.find(key);
  if (it == state_.keys.end() || !it->second.In(table)) return nullptr;
  return &*it;
}

const metric::ObservationVector* Aggregator::Metric(const metric::ObservationKey& key) const {
  const KeyEntry* e = Find(key, kInMetrics);
  if (!e) return nullptr;
  // Assigned into the key's own place, so an earlier pointer for this key stays valid.
  auto [it, inserted] = shown_.insert_or_assign(key, e->second.Series(e->first));
  return &it->second;
}

const metric::Counter* Aggregator::CounterOf(const metric::ObservationKey& key) const {
  const KeyEntry* e = Find(key, kInCounters);
  return e ? &e->second.counter : nullptr;
}

const metric::Deriver* Aggregator::DeriverOf(const metric::ObservationKey& key) const {
  const KeyEntry* e = Find(key, kInDerivatives);
  return e ? &e->second.deriver : nullptr;
}

std::optional<core::Ts> Aggregator::LastSeen(const metric::ObservationKey& key) const {
  const KeyEntry* e = Find(key, kInLastSeen);
  return e ? std::optional(e->second.lastSeen) : std::nullopt;
}

size_t Aggregator::PointCapacity(const metric::ObservationKey& key) const {
  const KeyEntry* e = Find(key, kInMetrics);
  return e ? e->second.vector.Capacity() : 0;
}

std::optional<core::Ts> Aggregator::LastFlushed(const metric::ObservationKey& key) const {
  const KeyEntry* e = Find(key, kInLastFlushed);
  return e ? std::optional(e->second.lastFlushed) : std::nullopt;
}

}  // namespace plx::accum
