// DecodeProtoLine: one line of the text protocol ("[host] name value[unit] [type] [[@]rate]")
// into one Observation.
//
// Fields are separated by space bytes only; runs of space, tab and carriage return are
// skipped before each field. The decoder keeps no state, takes no locks and may be called
// from any thread; on success its only allocation is the copy of the name. On failure the
// error carries a fixed message naming the offending field, and no observation is made.
// Values, timer values and sampling rates that are not finite, and a rate of zero, are
// refused: such a sample could never be delivered downstream.
#pragma once

#include <string_view>

#include "absl/functional/function_ref.h"
#include "core/error.h"
#include "core/ts.h"
#include "ingest/batch_builder.h"
#include "metric/observation.h"

namespace plx::ingest {

// The observation has Timestamp 0 and Rate 0; the listener stamps the receive second.
core::Result<metric::Observation> DecodeProtoLine(std::string_view line);

// The same decoding without the shortcut taken for the common line shape: the reference
// the shortcut must agree with, bit for bit and error for error (tests and the fuzz
// target compare the two).
core::Result<metric::Observation> DecodeProtoLineGeneral(std::string_view line);

// Splits a datagram at every newline, decodes each non-empty line, stamps the decoded
// observations with `ts` and appends them to `out`. Each failing line is handed to
// `onError` (the listener logs it); the other lines still count.
void DecodeTextDatagram(std::string_view datagram, core::Ts ts, metric::ObservationBatch& out,
                        absl::FunctionRef<void(const core::Error&)> onError);
// The same, appending to the batch a read loop is building.
void DecodeTextDatagram(std::string_view datagram, core::Ts ts, BatchBuilder& out,
                        absl::FunctionRef<void(const core::Error&)> onError);

}  // namespace plx::ingest
