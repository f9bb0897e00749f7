// Streaming gzip (RFC 1952) for the state file, so that a state of a million keys is
// compressed and decompressed in small pieces instead of whole buffers.
//
// GzipWriter compresses what is written to it into one gzip member on a core::ByteWriter. Its
// write(const char*, size_t) is the stream interface of msgpack::packer; a failure of
// the underlying core::ByteWriter is kept and returned by Finish(), which writes the trailer.
// GzipReader decompresses one gzip member from a core::ByteReader and checks its trailer (length
// and CRC) before it reports the end; bytes after the member are not read further.
//
// Levels are those of gzip.h, checked the same way: GzipWriter with a level outside the
// range writes nothing and Finish() returns "gzip: invalid compression level: N".
// Errors: "gzip data is truncated", "gzip data is corrupt: <reason>", "gzip: out of
// memory", or the error of the underlying core::ByteReader or core::ByteWriter. Neither class owns
// the core::ByteReader or core::ByteWriter it is given; each must outlive it. Not thread-safe.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "compress/gzip.h"
#include "core/byte_stream.h"
#include "core/error.h"

namespace plx::compress {

class GzipWriter {
 public:
  explicit GzipWriter(core::ByteWriter* out, int level = kDefaultLevel);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Takes n bytes. After a failure the bytes are dropped; Finish() reports the failure.
  // The packer writes a few bytes at a time, so the common case stays inline.
  void write(const char* data, size_t n) {
    if (n <= kInBufSize - inLen_) {
      std::memcpy(in_.get() + inLen_, data, n);
      inLen_ += n;
      return;
    }
    WriteSlow(data, n);
  }
  // Compresses what is left, writes the trailer and returns the first failure, if any.
  // Nothing may be written afterwards.
  core::Error Finish();

 private:
  static constexpr size_t kInBufSize = 64 * 1024;

  void WriteSlow(const char* data, size_t n);
  void Deflate(int flush);

  core::ByteWriter* out_;
  z_stream zs_{};
  std::unique_ptr<char[]> in_;
  size_t inLen_ = 0;
  std::unique_ptr<char[]> outBuf_;
  core::Error err_;
  bool finished_ = false;
};

class GzipReader final : public core::ByteReader {
 public:
  explicit GzipReader(core::ByteReader* in);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Returns 0 once the member has ended with a valid trailer.
  core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  core::ByteReader* in_;
  z_stream zs_{};
  std::unique_ptr<char[]> inBuf_;
  bool initialized_ = false;
  bool inEnded_ = false;
  bool done_ = false;
  core::Error err_;
};

}  // namespace plx::compress
