#include "compress/gzip.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "compress/gzip_stream.h"
#include "compress/zlib_settings.h"
#include "core/byte_stream.h"

namespace plx::compress {
namespace {

using zlib_settings::kGzipWindowBits;

constexpr int kZlibDefaultLevel = 6;        // what zlib's Z_DEFAULT_COMPRESSION stands for
constexpr size_t kMaxZlibChunk = UINT_MAX;  // zlib counts bytes in 32-bit fields
constexpr size_t kGzipMinMember = 18;       // 10-byte header + empty block + trailer
constexpr size_t kMaxDeflateRatio = 1032;   // deflate cannot expand more than this
constexpr size_t kMinOutputBuffer = 4096;

const char kErrTooLarge[] = "gzip data exceeds the size limit of ";

// libdeflate's level for a valid level other than kHuffmanOnlyLevel.
int EffectiveLevel(int level) {
  return level == kDefaultLevel ? kZlibDefaultLevel : level;
}

// A first guess for the decompressed size: the last member's size field (exact for a
// single member below 4 GiB), kept within what the input can possibly expand to and
// within the caller's limit, so a forged field cannot make us allocate much.
size_t InitialOutputSize(std::string_view data, size_t cap) {
  size_t guess = kMinOutputBuffer;
  if (data.size() >= kGzipMinMember) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
    guess = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  const size_t most =
      data.size() > SIZE_MAX / kMaxDeflateRatio ? SIZE_MAX : data.size() * kMaxDeflateRatio;
  const size_t lo = std::min(kMinOutputBuffer, cap);
  const size_t hi = std::min(std::max(most, kMinOutputBuffer), cap);
  return std::clamp(guess, lo, hi);
}

struct InflateStream {
  z_stream s{};
  bool open = false;
  ~InflateStream() {
    if (open) inflateEnd(&s);
  }
};

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

bool ValidLevel(int level) {
  return level >= kMinLevel && level <= kMaxLevel;
}

core::Error InvalidLevelError(int level) {
  return core::Error("gzip: invalid compression level: " + std::to_string(level));
}

core::Result<std::string> Gzip(std::string_view data, int level) {
  if (!ValidLevel(level)) return InvalidLevelError(level);
  if (level == kHuffmanOnlyLevel) return GzipZlib(data, level);
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
      libdeflate_alloc_compressor(EffectiveLevel(level)));
  if (!c) throw std::bad_alloc();
  std::string out(libdeflate_gzip_compress_bound(c.get(), data.size()), '\0');
  const size_t n =
      libdeflate_gzip_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  // The bound is an upper limit for any input, so running out of room is impossible.
  if (n == 0) throw core::ProgrammingError("gzip output exceeded its bound");
  out.resize(n);
  return out;
}

core::Result<std::string> GzipZlib(std::string_view data, int level) {
  std::string out;
  core::StringWriter sink(&out);
  GzipWriter gz(&sink, level);
  gz.write(data.data(), data.size());
  if (core::Error err = gz.Finish(); !err.ok()) return err;
  return out;
}

core::Result<std::string> Gunzip(std::string_view data, size_t maxOutput) {
  InflateStream z;
  if (inflateInit2(&z.s, kGzipWindowBits) != Z_OK) throw std::bad_alloc();
  z.open = true;
  // One byte beyond the limit lets us tell "exactly at the limit" from "over it".
  const size_t cap = maxOutput == SIZE_MAX ? SIZE_MAX : maxOutput + 1;
  // The size guess comes from bytes that a cut or forged input controls. Room for it is
  // reserved, which costs no more than its address range, and the string grows into it
  // by doubling as output arrives: only what is decoded (at most twice over) is ever
  // cleared, instead of the whole guess, up to the limit, up front.
  std::string out;
  out.reserve(InitialOutputSize(data, cap));
  size_t inPos = 0, outPos = 0;
  for (;;) {
    if (outPos == out.size()) {
      if (out.size() >= cap) break;  // over the limit: reported below
      size_t next = out.size() > cap / 2 ? cap : std::max(out.size() * 2, kMinOutputBuffer);
      if (out.size() < out.capacity()) next = std::min(next, out.capacity());
      out.resize(std::min(next, cap));
    }
    const size_t inChunk = std::min(data.size() - inPos, kMaxZlibChunk);
    z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + inPos));
    z.s.avail_in = static_cast<uInt>(inChunk);
    const size_t outChunk = std::min(out.size() - outPos, kMaxZlibChunk);
    z.s.next_out = reinterpret_cast<Bytef*>(out.data() + outPos);
    z.s.avail_out = static_cast<uInt>(outChunk);
    const int rc = inflate(&z.s, Z_NO_FLUSH);
    inPos += inChunk - z.s.avail_in;
    outPos += outChunk - z.s.avail_out;
    if (rc == Z_STREAM_END) {
      if (inPos == data.size()) {
        if (outPos > maxOutput) break;
        out.resize(outPos);
        return out;
      }
      // Another member follows; its contents are appended to the same output.
      if (inflateReset(&z.s) != Z_OK) throw core::ProgrammingError("inflate reset failed");
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      return zlib_settings::CorruptError(z.s.msg);
    }
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc == Z_NEED_DICT) return zlib_settings::CorruptError("preset dictionary");
    // Z_OK or Z_BUF_ERROR: progress was made or more room/input is needed.
    if (inPos == data.size() && z.s.avail_out != 0)
      return core::Error(zlib_settings::kErrTruncated);
  }
  return core::Error(kErrTooLarge + std::to_string(maxOutput) + " bytes");
}

}  // namespace plx::compress
