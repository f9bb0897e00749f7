// The state file: one gzip member holding one MessagePack map, keyed by field name:
//
//   {"Metrics":     {<key>: <ObservationVector record>, ...},
//    "Counters":    {<key>: <Counter record>, ...},
//    "Derivatives": {<key>: <Deriver record>, ...},
//    "LastSeen":    {<key>: <second, unsigned 32-bit>, ...},
//    "LastFlushed": {<key>: <second>, ...},
//    "LastFlush":   <second>,
//    "SeenDelayed": <boolean>}
//
// where <key> is the map {"Host": <unsigned 64-bit>, "Name": <text>} and the value
// records are those of core/telemetry_msgpack.h. Both directions stream: the writer packs
// into chunks that two threads compress meanwhile (compress/gzip_parallel.h, at the
// default level), the reader takes one table entry at a time from bytes a second thread
// inflates ahead (compress/gzip_read_ahead.h), so neither holds the whole record as one
// object tree.
//
// Limits: the reader bounds what it allocates for one table entry (kMaxStatePoints points
// per series, kMaxStateText bytes per name), and the writer keeps within the same bounds,
// so that a state it writes always loads: a series with more points keeps its newest
// kMaxStatePoints, and a key whose name is longer is left out of every table. Either
// costs that key alone; WriteState counts them in its SaveReport.
//
// ReadState accepts the fields in any order, skips unknown fields, and rejects a field
// given twice. It reports through `present` (TableBit set) which tables the record had;
// judging a record that lacks some of them is the caller's business. On error `out` may
// hold part of the record: read into a fresh state and discard it on error. The error
// texts are those of GzipReader and RecordReader, or "state record: <field>: <reason>".
// Not thread-safe; the caller owns all arguments.
#pragma once

#include <cstddef>
#include <cstdint>

#include "accum/key_table.h"
#include "core/byte_stream.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/ts.h"

namespace plx::accum {

// 2^20 points are twelve days of seconds, far beyond any real backlog (a key holds at
// most one point per second it has not flushed yet), and still a bounded allocation for
// a hostile length. Metric names are at most 255 bytes; 64 KiB leaves room.
inline constexpr uint32_t kMaxStatePoints = 1u << 20;
inline constexpr uint32_t kMaxStateText = 1u << 16;

// What WriteState had to leave out to stay within the limits.
struct SaveReport {
  size_t keysLeftOut = 0;  // names over kMaxStateText
  size_t seriesCut = 0;    // series over kMaxStatePoints, cut to their newest points
};

core::Error WriteState(const PersistedState& state, core::ByteWriter& out,
                       SaveReport* report = nullptr);

core::Error ReadState(core::ByteReader& in, PersistedState& out, uint8_t& present);

// ReadState, then judges the record as a state to resume from at second `now`:
// "LastFlush in the future <d>" or "LastFlush is too old <d>" when LastFlush lies after
// now or more than maxAge seconds before it (<d> the difference, like 12m1s), and
// "invalid state" when Metrics, Counters or Derivatives is missing. A missing
// LastFlushed table is an empty one. Keys without a LastSeen entry (a file Save never
// writes) are taken as last seen at LastFlush, so that they are purged on the usual
// schedule instead of living forever.
core::Error LoadState(core::ByteReader& in, core::Ts now, uint32_t maxAge, PersistedState& out);

// The same, at the second `clock` reads once the record is in. A LastFlush that the clock
// has not reached is first offered to the clock (core::Clock::RunAheadTo): the saving run's
// clock was ahead of the host's, catching up after the host's clock was set back, and the
// minutes up to LastFlush were cut already; the state is resumed, and those minutes are not
// cut twice, if the clock can follow on from there.
core::Error LoadState(core::ByteReader& in, core::Clock& clock, uint32_t maxAge,
                      PersistedState& out);

}  // namespace plx::accum
