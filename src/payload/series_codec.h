// The metrics payload as it travels to the API: the compact JSON of a list of HostMetrics
// (json_writer.h), gzip-compressed. The two functions are exact inverses for every
// payload whose values are finite and whose names are valid UTF-8 (all payloads the
// agent builds): UncompressSeries(GetSeriesCompressed(p, level).value()) == p.
//
// Errors are values: a non-finite point value, an invalid level ("invalid compression
// level: N"), damaged gzip data or malformed JSON. On error no payload is returned (the
// equivalent of an empty list). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "payload/records.h"

namespace plx::payload {

// Writes the JSON of payload and compresses it at level (-1 = the compressor's default,
// otherwise 0..9).
core::Result<std::string> GetSeriesCompressed(const Payload& payload, int level);

// Decompresses bytes (bounded by compress::kDefaultMaxGunzipBytes) and reads the JSON.
core::Result<Payload> UncompressSeries(std::string_view bytes);

}  // namespace plx::payload
