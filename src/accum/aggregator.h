// Aggregator: the accumulator. It keeps, per ObservationKey, the per-second series of
// samples not yet flushed (counters and timers summed per second, derivative samples
// turned into rates, the first gauge sample of each second), cuts finished one-minute
// intervals out of them as ObservationMatrix values (Snapshot), forgets keys that have
// gone quiet, and saves and restores its persisted state as a gzip-compressed record.
//
// Threads: one owner (the accumulation loop) makes every call; there is no lock.
// Ownership: the logger passed to SetLogger is not owned and must outlive the
// accumulator (or be replaced first). Matrices returned by Snapshot belong to the caller.
// Time: the clock given at construction (default core::SystemClock()) is read, as wall
// time in whole seconds, once per Add and by Load; tests pass their own. It is not owned
// and must outlive the accumulator.
// Errors: Save and Load return them as values; Load leaves the accumulator unchanged on
// any error. The log lines go through the logger's Printf.
//
// Inputs the normal flow never produces, and how they are taken:
// - A derivative ('d') sample for a key whose series was started by a sample of another
//   type finds no rate state; it is ignored (its LastSeen is still updated). The key
//   keeps the type it started with; rate state is never invented mid-series.
// - A state file without a LastSeen table, or without LastSeen entries for some keys:
//   those keys are taken as last seen at the file's LastFlush, so they are purged on the
//   usual schedule unless new samples arrive, instead of living forever.
// - A Counter read without its Deriver is kept as it is; its first flushed second
//   gives it rate state based on the running total at the second before, exactly as
//   for a counter created by a sample, so no rate is lost or invented.
//
// Cutting intervals: a series' oldest interval is flushed only once it has ended, that
// is when it begins before the interval the snapshot time lies in. A snapshot taken a
// few seconds into a minute (after a late tick) or samples stamped ahead of the clock
// therefore never cut an interval short, which would make the rest of that interval's
// samples stale and drop them. Ages (purge, delayed flush, state age) are compared
// without wrapping around zero.
//
// Samples stamped ahead of the clock (a sender whose clock runs fast) are held until
// their interval has ended, and a key is never purged while it holds points, so they
// are delivered however rarely the key is sent. What they can hold is bounded: a sample
// stamped more than kFutureHorizon (one hour) after the clock is dropped, with one
// warning per accumulator ("metric %s is too far in the future (ts=%d, now=%d),
// skipping aggregation"). An hour covers any drifting clock; a clock further ahead is
// set wrong (a time zone taken for UTC, a garbage time stamp), and holding its samples
// would cost one point per second of skew per key. So a key holds at most one point per
// second from its oldest unflushed second to an hour after the clock.
//
// Values that are not finite (a per-second sum or a rate that overflowed) never reach a
// matrix; a counter's running total survives the overflow (see metric::Counter::Add).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/node_hash_map.h"
#include "accum/key_table.h"
#include "core/byte_stream.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/ts.h"
#include "metric/observation.h"
#include "metric/telemetry.h"

namespace plx::accum {

class Aggregator {
 public:
  static constexpr uint32_t kInterval = 60;
  static constexpr uint32_t kPurgeAge = 120;
  static constexpr uint32_t kDelayedPurgeAge = 960;
  static constexpr uint32_t kDelayedFlushAge = 660;
  static constexpr uint32_t kMaxStateAge = 720;
  static constexpr uint32_t kFutureHorizon = 3600;

  // Empty tables, LastFlush 0, the NopLogger, no delayed prefixes.
  explicit Aggregator(core::Clock& clock = core::SystemClock());

  Aggregator(const Aggregator&) = delete;
  Aggregator& operator=(const Aggregator&) = delete;

  // nullptr restores the NopLogger.
  void SetLogger(core::Logger* logger);
  // Replaces the name prefixes of delayed metrics.
  void SetDelayed(std::vector<std::string> prefixes);
  bool IsDelayedMetric(std::string_view name) const;
  // Whether the last flushing snapshot examined a delayed metric.
  bool SeenDelayed() const { return state_.seenDelayed; }

  // Adds a batch; observations with host 0 belong to defaultHost.
  void Add(std::span<const metric::Observation> observations, uint64_t defaultHost);
  // The same, as if the clock read `now`: for a batch that arrived at `now` and is added
  // later (while a snapshot held the accumulator, say).
  void Add(std::span<const metric::Observation> observations, uint64_t defaultHost, core::Ts now);
  // Cuts finished intervals at snapshot time `at`: one matrix per pass, possibly none.
  std::vector<metric::ObservationMatrix> Snapshot(core::Ts at);

  // Writes the persisted state as one gzip member. It always loads: a key beyond the
  // state file's limits is cut or left out alone, with a log line (state_codec.h).
  core::Error Save(core::ByteWriter& out) const;
  // Save into a new file beside `path`, renamed over `path` once complete.
  core::Error SaveFile(const std::string& path) const;
  // Replaces the persisted state by the one read, after checking its age.
  core::Error Load(core::ByteReader& in);

  // Read access to the persisted state; nullptr or nullopt when the key is not in
  // the table. Metric returns a copy of the key's series held for the caller (the
  // accumulator keeps the series' name only in its key table); it stays valid while the
  // accumulator lives, and a later call for the same key refreshes it. For tests and
  // tools: each call copies the points, and every key asked for is kept.
  const metric::ObservationVector* Metric(const metric::ObservationKey& key) const;
  const metric::Counter* CounterOf(const metric::ObservationKey& key) const;
  const metric::Deriver* DeriverOf(const metric::ObservationKey& key) const;
  std::optional<core::Ts> LastSeen(const metric::ObservationKey& key) const;
  std::optional<core::Ts> LastFlushed(const metric::ObservationKey& key) const;
  core::Ts LastFlush() const { return state_.lastFlush; }
  // The points the key's series holds before its store must grow; 0 when the key is not
  // in the table. For tests and benchmarks.
  size_t PointCapacity(const metric::ObservationKey& key) const;
  // Keys held in any of the tables.
  size_t KeyCount() const { return state_.keys.size(); }

 private:
  struct Pass;

  // The entry of (host, o.Name), created empty when the key is new; `hash` is KeyHash's
  // value for the key.
  KeyState& EntryFor(const metric::Observation& o, uint64_t host, size_t hash);
  void AddOne(const metric::Observation& o, uint64_t host, KeyState& st, core::Ts now);
  // Flushes the oldest finished interval of one key into the pass's matrix.
  void FlushOldest(const StoredKey& key, KeyState& st, core::Ts at, Pass& pass);
  void Purge(core::Ts at);
  const KeyEntry* Find(const metric::ObservationKey& key, TableBit table) const;

  core::Clock* clock_;
  PersistedState state_;
  bool staleWarned_ = false;
  bool futureWarned_ = false;
  core::Logger* logger_;
  std::vector<std::string> delayed_;
  // The copies Metric hands out, by key.
  mutable absl::node_hash_map<metric::ObservationKey, metric::ObservationVector> shown_;
};

}  // namespace plx::accum
