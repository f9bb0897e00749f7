// ParallelGzipWriter: one gzip member on a core::ByteWriter, compressed by several threads
// at once, for the large records that must be written within a deadline (the state file at
// shutdown). Same use as GzipWriter: the packer's write(), Finish() returning the first
// failure.
//
// What is written is cut into chunks of kChunkSize bytes. Each chunk is deflated on its own
// by one of `workers` threads, primed with the last 32 KiB of the bytes before it (so
// matches reach back across the cut as in one stream) and ended with a sync flush (the
// last chunk ends the stream); the caller's thread writes the pieces in order between the
// header and a trailer whose CRC it joins from the chunks' own. The result is one ordinary
// member that any inflater reads; it is not byte for byte GzipWriter's output (the flush
// points add a few bytes per chunk, about 0.01% at kChunkSize).
//
// Threads start when the first chunk is full: output of less than one chunk is compressed
// on the caller's thread in Finish(). If no thread can be started, each chunk is compressed
// on the caller's thread as it fills.
// Memory: at most workers + 2 chunks, with their compressed forms, exist at a time; a
// caller that writes faster than the workers compress waits for the oldest chunk.
// Threads: one thread makes every call. The core::ByteWriter (not owned, must outlive this
// object) is written only by the calling thread, inside write() and Finish(). The
// destructor stops and joins the workers without finishing the member.
// Errors: those of GzipWriter (invalid level: nothing is written; "gzip: out of memory";
// "gzip: compressor failed"; the core::ByteWriter's). After a failure the rest of what is
// written is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "compress/gzip.h"
#include "core/byte_stream.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "core/thread_start.h"

namespace plx::compress {

class ParallelGzipWriter {
 public:
  static constexpr size_t kChunkSize = 512 * 1024;
  static constexpr size_t kDefaultWorkers = 2;
  static constexpr size_t kMaxWorkers = 16;

  // `workers` is clamped to 1..kMaxWorkers.
  explicit ParallelGzipWriter(core::ByteWriter* out, int level = kDefaultLevel,
                              size_t workers = kDefaultWorkers);
  ~ParallelGzipWriter();
  ParallelGzipWriter(const ParallelGzipWriter&) = delete;
  ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

  // Takes n bytes. The packer writes a few bytes at a time, so the common case stays inline.
  void write(const char* data, size_t n) {
    if (n <= room_) {
      std::memcpy(fill_, data, n);
      fill_ += n;
      room_ -= n;
      return;
    }
    WriteSlow(data, n);
  }
  // Compresses what is left, writes the trailer, stops the workers and returns the first
  // failure, if any. Nothing may be written afterwards.
  core::Error Finish();

 private:
  class Compressor;  // one deflate stream, reused chunk after chunk (gzip_parallel.cc)

  // The deflate window: how far back a match may reach, so how much of the bytes before a
  // chunk its compressor is primed with.
  static constexpr size_t kWindow = 32 * 1024;

  // One chunk and its compressed form. `in` holds up to kWindow bytes of dictionary ending
  // at in + kWindow, where the chunk's own bytes begin.
  struct Job {
    std::unique_ptr<char[]> in;
    size_t dictLen = 0;
    size_t len = 0;
    bool last = false;
    std::unique_ptr<char[]> out;
    size_t outCap = 0;
    size_t outLen = 0;
    uint32_t crc = 0;
    core::Error err;
  };
  enum class Mode { kNotStarted, kThreads, kCallerThread };

  void WriteSlow(const char* data, size_t n);
  // Passes the current chunk on (to a worker, or compresses it here) and makes the next
  // slot current, primed with the end of this chunk.
  void HandOver(bool last);
  void Start();
  void Work();
  // Waits until the oldest chunk in flight is compressed, then emits it.
  void EmitOldest();
  // Writes a compressed chunk (the header first, before the first one) and joins its CRC.
  void Emit(Job& job);
  void StopWorkers();
  void Fail(core::Error err);
  void SetCurrent(size_t slot);

  core::ByteWriter* out_;
  int level_;
  size_t workerCount_;
  std::vector<Job> slots_;
  size_t current_ = 0;   // the slot being filled
  size_t inFlight_ = 0;  // slots handed to workers and not yet emitted, oldest first
  char* fill_ = nullptr;
  size_t room_ = 0;
  Mode mode_ = Mode::kNotStarted;
  bool finished_ = false;
  bool headerWritten_ = false;
  uint32_t crc_ = 0;
  uint32_t totalLen_ = 0;  // modulo 2^32, as the trailer keeps it
  core::Error err_;
  std::unique_ptr<Compressor> here_;  // for chunks compressed on the caller's thread

  core::Mutex mu_;
  core::CondVar workCv_;  // a job was queued, or the workers are told to stop
  core::CondVar doneCv_;  // a job was compressed
  std::deque<Job*> queue_ PLX_GUARDED_BY(mu_);
  std::vector<char> done_ PLX_GUARDED_BY(mu_);  // per slot: compressed, not yet emitted
  bool stopping_ PLX_GUARDED_BY(mu_) = false;
  std::vector<core::Thread> threads_;
};

}  // namespace plx::compress
