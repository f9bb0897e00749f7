// In-memory gzip (RFC 1952) compression and decompression of whole buffers.
//
// Levels follow the classic deflate scale: 0 (stored) .. 9 (smallest), -1 for the
// compressor's default (6), and -2 for Huffman coding only (no string matching: fast,
// modest ratio). Any other level is an error ("gzip: invalid compression level: N"); the
// wider scale of some compressors (up to 12) is deliberately not offered, so that a
// configured level means the same thing whichever engine runs. The streaming compressor
// (gzip_stream.h) takes the same levels with the same check and texts.
//
// Gzip() uses the whole-buffer engine (libdeflate): on a full work unit it is twice as
// fast as zlib at the default level, with slightly smaller output (bench/payload). That
// engine has no Huffman-only mode, so level -2 goes through zlib. It writes one standard
// gzip member. Decompression uses zlib, whose streaming interface enforces the size
// bound as it goes and tells truncated from corrupt input.
//
// Gunzip() accepts one or more concatenated gzip members (their contents are joined, as
// gunzip does) and nothing else: trailing bytes that do not form a member are an error.
// Its output is bounded by maxOutput (default kDefaultMaxGunzipBytes, 1 GiB) so that a
// small damaged or hostile input cannot make it allocate without limit.
//
// Errors are values with fixed texts; nothing here throws except std::bad_alloc.
// All functions are pure and safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"

namespace plx::compress {

inline constexpr int kHuffmanOnlyLevel = -2;
inline constexpr int kDefaultLevel = -1;  // the compressor's default, which is 6
inline constexpr int kMinLevel = kHuffmanOnlyLevel;
inline constexpr int kMaxLevel = 9;

// 1 GiB: several times the largest payload the agent builds (about 200 MB of JSON for a
// full unit of 120 000 series of 60 points), far below what would exhaust the host.
inline constexpr size_t kDefaultMaxGunzipBytes = size_t{1} << 30;

// True for kMinLevel..kMaxLevel.
bool ValidLevel(int level);

// The error for a level outside the range: "gzip: invalid compression level: N".
core::Error InvalidLevelError(int level);

// Compresses data into one gzip member at the given level.
core::Result<std::string> Gzip(std::string_view data, int level);

// Same contract as Gzip(), with zlib as the engine (the streaming compressor writing into
// memory). Gzip() uses it for kHuffmanOnlyLevel; tests and benchmarks compare the two.
core::Result<std::string> GzipZlib(std::string_view data, int level);

// Decompresses a complete gzip buffer (one or more members). Fails with
// "gzip data is truncated", "gzip data is corrupt: <reason>" or
// "gzip data exceeds the size limit of N bytes".
core::Result<std::string> Gunzip(std::string_view data, size_t maxOutput = kDefaultMaxGunzipBytes);

}  // namespace plx::compress
