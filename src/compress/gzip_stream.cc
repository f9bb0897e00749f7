#include "compress/gzip_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "compress/zlib_settings.h"

namespace plx::compress {

namespace {

// Buffer sizes: large enough that the packer's many tiny writes reach zlib in big
// pieces and the descriptor sees few system calls.
constexpr size_t kOutBufSize = 64 * 1024;
constexpr size_t kReadBufSize = 64 * 1024;
// zlib counts bytes in 32-bit fields.
constexpr size_t kMaxZlibChunk = UINT_MAX;

using zlib_settings::kGzipWindowBits;
using zlib_settings::kMemLevel;

core::Error ZlibError(int rc, const z_stream& zs) {
  if (rc == Z_MEM_ERROR) return core::Error(zlib_settings::kErrOutOfMemory);
  return zlib_settings::CorruptError(zs.msg);
}

}  // namespace

GzipWriter::GzipWriter(core::ByteWriter* out, int level)
    : out_(out), in_(new char[kInBufSize]), outBuf_(new char[kOutBufSize]) {
  finished_ = true;  // until the compressor is set up: nothing to end in the destructor
  if (!ValidLevel(level)) {
    err_ = InvalidLevelError(level);
    return;
  }
  const zlib_settings::LevelAndStrategy z = zlib_settings::ForLevel(level);
  if (deflateInit2(&zs_, z.level, Z_DEFLATED, kGzipWindowBits, kMemLevel, z.strategy) != Z_OK) {
    err_ = core::Error(zlib_settings::kErrOutOfMemory);  // the parameters are valid
    return;
  }
  finished_ = false;
}

GzipWriter::~GzipWriter() {
  if (!finished_) deflateEnd(&zs_);
}

void GzipWriter::WriteSlow(const char* data, size_t n) {
  if (!err_.ok() || finished_) return;
  Deflate(Z_NO_FLUSH);  // empties the buffer
  if (!err_.ok()) return;
  if (n >= kInBufSize) {  // large pieces go straight to the compressor
    while (n > 0 && err_.ok()) {
      const size_t chunk = std::min(n, kMaxZlibChunk);
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
      zs_.avail_in = static_cast<uInt>(chunk);
      Deflate(Z_NO_FLUSH);
      data += chunk;
      n -= chunk;
    }
    return;
  }
  std::memcpy(in_.get(), data, n);
  inLen_ = n;
}

void GzipWriter::Deflate(int flush) {
  if (inLen_ > 0) {
    // Buffered bytes go first; a direct piece is set up by the caller after them.
    zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
    zs_.avail_in = static_cast<uInt>(inLen_);
    inLen_ = 0;
  }
  for (;;) {
    zs_.next_out = reinterpret_cast<Bytef*>(outBuf_.get());
    zs_.avail_out = static_cast<uInt>(kOutBufSize);
    int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) {
      err_ = core::Error("gzip: compressor failed");
      return;
    }
    size_t produced = kOutBufSize - zs_.avail_out;
    if (produced > 0) {
      core::Error werr = out_->Write(outBuf_.get(), produced);
      if (!werr.ok()) {
        err_ = werr;
        return;
      }
    }
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) {
      return;
    }
  }
}

core::Error GzipWriter::Finish() {
  if (finished_) return err_.ok() ? core::Error("gzip: writer already finished") : err_;
  if (err_.ok()) Deflate(Z_FINISH);
  deflateEnd(&zs_);
  finished_ = true;
  return err_;
}

GzipReader::GzipReader(core::ByteReader* in) : in_(in), inBuf_(new char[kReadBufSize]) {
  if (inflateInit2(&zs_, kGzipWindowBits) != Z_OK) {
    err_ = core::Error(zlib_settings::kErrOutOfMemory);
    return;
  }
  initialized_ = true;
}

GzipReader::~GzipReader() {
  if (initialized_) inflateEnd(&zs_);
}

core::Result<size_t> GzipReader::Read(char* buf, size_t n) {
  if (!err_.ok()) return err_;
  if (done_ || n == 0) return size_t{0};
  n = std::min(n, kMaxZlibChunk);
  zs_.next_out = reinterpret_cast<Bytef*>(buf);
  zs_.avail_out = static_cast<uInt>(n);
  for (;;) {
    if (zs_.avail_in == 0 && !inEnded_) {
      core::Result<size_t> got = in_->Read(inBuf_.get(), kReadBufSize);
      if (!got.ok()) return err_ = got.error();
      if (got.value() == 0) inEnded_ = true;
      zs_.next_in = reinterpret_cast<Bytef*>(inBuf_.get());
      zs_.avail_in = static_cast<uInt>(got.value());
    }
    // Called even without new input: output held back from the previous call comes first.
    int rc = inflate(&zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      done_ = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return err_ = ZlibError(rc, zs_);
    if (zs_.avail_out != n) break;
    if (zs_.avail_in == 0 && inEnded_) return err_ = core::Error(zlib_settings::kErrTruncated);
  }
  return n - zs_.avail_out;
}

}  // namespace plx::compress
