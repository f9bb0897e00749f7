// PipelinedGzipWriter: GzipWriter's contract (one gzip member on a core::ByteWriter, the
// packer's write(), Finish() returning the first failure) with the compression on a
// thread of its own, so that a large record is serialised on the caller's thread while
// the part written before is being compressed. What is written is cut into chunks of
// kChunkSize bytes that the thread feeds, in order, to one GzipWriter: the output is byte
// for byte GzipWriter's at the same level.
//
// The thread starts when the first chunk is full; output of less than one chunk is
// compressed on the caller's thread in Finish(), without a thread. If the thread cannot
// be started, each chunk is compressed on the caller's thread as it fills.
// Memory: at most kMaxChunks chunks exist; a caller that writes faster than the thread
// compresses waits for one to come back.
// Threads: one thread makes every call. The core::ByteWriter (not owned, must outlive
// this object) is written by the compressing thread until Finish() returns; the caller
// must not use it meanwhile. The destructor ends the thread without finishing the member.
// Errors: those of GzipWriter. After a failure the rest of what is written is dropped.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <thread>

#include "compress/gzip.h"
#include "compress/gzip_stream.h"
#include "core/byte_stream.h"
#include "core/chan.h"
#include "core/error.h"

namespace plx::compress {

class PipelinedGzipWriter {
 public:
  static constexpr size_t kChunkSize = 256 * 1024;
  static constexpr size_t kMaxChunks = 4;

  explicit PipelinedGzipWriter(core::ByteWriter* out, int level = kDefaultLevel);
  ~PipelinedGzipWriter();
  PipelinedGzipWriter(const PipelinedGzipWriter&) = delete;
  PipelinedGzipWriter& operator=(const PipelinedGzipWriter&) = delete;

  // Takes n bytes. The packer writes a few bytes at a time, so the common case stays inline.
  void write(const char* data, size_t n) {
    if (n <= kChunkSize - len_) {
      std::memcpy(chunk_.get() + len_, data, n);
      len_ += n;
      return;
    }
    WriteSlow(data, n);
  }
  // Compresses what is left, writes the trailer, ends the thread and returns the first
  // failure, if any. Nothing may be written afterwards.
  core::Error Finish();

 private:
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };
  enum class Mode { kNotStarted, kThread, kCallerThread };

  void WriteSlow(const char* data, size_t n);
  // Passes the full current chunk on and makes an empty one current.
  void HandOver();
  void Start();
  // The thread's body: compresses chunks until the channel closes.
  void Compress();

  GzipWriter gz_;
  std::unique_ptr<char[]> chunk_;
  size_t len_ = 0;
  size_t chunksMade_ = 1;
  Mode mode_ = Mode::kNotStarted;
  bool finished_ = false;
  // Full chunks to the thread, in order; empty ones back. Room for every chunk in
  // `free_` so that the thread never waits to give one back.
  core::Chan<Chunk> full_{kMaxChunks};
  core::Chan<Chunk> free_{kMaxChunks};
  std::thread thread_;
};

}  // namespace plx::compress
