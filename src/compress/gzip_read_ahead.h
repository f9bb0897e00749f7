// ReadAheadGzipReader: GzipReader's contract (one gzip member from a core::ByteReader,
// trailer checked before the end is reported) with the reading and inflating on a thread
// of its own, so that a large record is decoded on the caller's thread while the part
// after it is being inflated.
//
// The first Read() inflates the first kChunkSize bytes on the caller's thread; only a
// member that goes on beyond them starts the thread, which inflates into chunks of that
// size, at most kMaxChunks ahead of the caller. If it cannot be started, Read() inflates
// on the caller's thread instead. Everything inflated before a failure is delivered first; the
// failure then comes from every later Read(), as with GzipReader.
// Threads: one thread makes every call. The core::ByteReader (not owned, must outlive this
// object) is read by the inflating thread from the first Read() until the member ends, a
// failure or the destructor; the caller must not use it meanwhile. The destructor stops
// and joins the thread.
// Errors: those of GzipReader.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "compress/gzip_stream.h"
#include "core/byte_stream.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/thread_start.h"

namespace plx::compress {

class ReadAheadGzipReader final : public core::ByteReader {
 public:
  // Small enough that a small member costs little, large enough that handing chunks over
  // costs nothing next to inflating them.
  static constexpr size_t kChunkSize = 64 * 1024;
  static constexpr size_t kMaxChunks = 8;

  explicit ReadAheadGzipReader(core::ByteReader* in);
  ~ReadAheadGzipReader() override;
  ReadAheadGzipReader(const ReadAheadGzipReader&) = delete;
  ReadAheadGzipReader& operator=(const ReadAheadGzipReader&) = delete;

  // Returns 0 once the member has ended with a valid trailer.
  core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  // Inflated bytes; the last chunk carries the end (`len` may be 0) or the failure.
  struct Chunk {
    std::unique_ptr<char[]> bytes;
    size_t len = 0;
    bool end = false;
    core::Error err;
  };
  enum class Mode { kNotStarted, kFirstChunkOnly, kThread, kCallerThread };

  void Start();
  // Inflates into the chunk until it is full, the member ends or a failure.
  void FillChunk(Chunk& chunk);
  void Inflate();
  // Waits for the next chunk from the thread and makes it current.
  void NextChunk();

  GzipReader gz_;
  Mode mode_ = Mode::kNotStarted;
  Chunk current_;
  size_t pos_ = 0;  // bytes of current_ already read
  bool ended_ = false;
  core::Error err_;

  core::Mutex mu_;
  core::CondVar readyCv_;  // a chunk was inflated
  core::CondVar freeCv_;   // a chunk came back, or the thread is told to stop
  std::deque<Chunk> ready_ PLX_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<char[]>> free_ PLX_GUARDED_BY(mu_);
  size_t made_ PLX_GUARDED_BY(mu_) = 0;  // chunk buffers that exist
  bool stopping_ PLX_GUARDED_BY(mu_) = false;
  core::Thread thread_;
};

}  // namespace plx::compress
