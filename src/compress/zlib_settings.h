// What the gzip functions of this folder share about zlib: the stream parameters, how a
// compression level maps onto zlib's level and strategy, and the error texts. Internal to
// src/compress/; the level range itself is in gzip.h.
#pragma once

#include <zlib.h>

#include <string>

#include "compress/gzip.h"
#include "core/error.h"

namespace plx::compress::zlib_settings {

inline constexpr int kGzipWindowBits = 16 + MAX_WBITS;  // 16: gzip wrapper instead of zlib's
inline constexpr int kMemLevel = 8;                     // zlib's default memory level

struct LevelAndStrategy {
  int level;
  int strategy;
};

// For a valid level: Huffman coding without string matching for kHuffmanOnlyLevel (the
// level is then irrelevant), otherwise the level itself with the default strategy.
inline LevelAndStrategy ForLevel(int level) {
  if (level == kHuffmanOnlyLevel) return {Z_DEFAULT_COMPRESSION, Z_HUFFMAN_ONLY};
  return {level, Z_DEFAULT_STRATEGY};
}

inline constexpr char kErrTruncated[] = "gzip data is truncated";
inline constexpr char kErrOutOfMemory[] = "gzip: out of memory";

// "gzip data is corrupt: <zlib's reason>".
inline core::Error CorruptError(const char* reason) {
  return core::Error(std::string("gzip data is corrupt: ") + (reason ? reason : "invalid data"));
}

}  // namespace plx::compress::zlib_settings
