// The binary observation message: a 16-byte header (size, count, host, timestamp; all
// big-endian) followed by `count` samples of (8-byte double, type byte, name length N,
// N name bytes). decodeObservationsBin reads one complete message; EncodeBinaryMessages
// is its inverse, used by the sender tool, tests and benchmarks.
//
// Both are pure functions over caller-owned bytes: no state, safe from any thread.
// Decoded names are copies, so the receive buffer may be reused at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ts.h"
#include "metric/observation.h"

namespace plx::ingest {

inline constexpr size_t kBinaryHeaderSize = 16;
inline constexpr size_t kBinarySampleFixedSize = 10;  // value, type, name length
// Every receiver reads into a buffer of this size, so no larger message is accepted.
inline constexpr size_t kMaxBinaryMessage = 7735;
inline constexpr size_t kMaxBinaryNameLength = 255;

// Decodes one message and appends its observations, in sample order, to `out`. On error
// `out` is left exactly as it was and the whole message counts as dropped. Samples whose
// value is not finite are left out (they could never be delivered); the rest of the
// message still counts, and `nonFiniteDropped` (when given) receives their number.
core::Error decodeObservationsBin(std::span<const uint8_t> payload, metric::ObservationBatch& out,
                                  size_t* nonFiniteDropped = nullptr);

// Moves the time stamps of out[from..] `seconds` later (a stamp that would pass the last
// second a Ts holds stays there).
void MoveTimestamps(metric::ObservationBatch& out, size_t from, uint32_t seconds);

// The log text for samples left out because their value was not finite.
std::string NonFiniteDroppedText(size_t dropped);

// Appends one message carrying `samples` under one host and timestamp (each sample's own
// Host and Timestamp are ignored). Fails, appending nothing, for a type other than c, d
// or g, a name longer than 255 bytes, no samples, or a message above kMaxBinaryMessage.
core::Error AppendBinaryMessage(uint64_t host, core::Ts ts,
                                std::span<const metric::Observation> samples,
                                std::vector<uint8_t>& out);

// Packs observations into as few messages as possible, each at most maxMessage bytes;
// a new message starts whenever host or timestamp changes from the previous sample.
core::Result<std::vector<std::vector<uint8_t>>> EncodeBinaryMessages(
    std::span<const metric::Observation> observations, size_t maxMessage = kMaxBinaryMessage);

}  // namespace plx::ingest
