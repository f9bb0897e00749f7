/*
 * Inflates a gzip member ahead of the code that reads it. Start() fills the first chunk on the
 * caller's thread; beyond that, Inflate() passes filled chunks through ready_ and NextChunk()
 * returns emptied buffers through free_, both under mu_. gz_ needs no lock because the caller
 * stops using it once the thread runs, and current_, pos_, ended_ and err_ belong to the caller
 * alone.
 */
#include "compress/gzip_read_ahead.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/thread_start.h"

namespace plx::compress {

ReadAheadGzipReader::ReadAheadGzipReader(core::ByteReader* in) : gz_(in) {}

ReadAheadGzipReader::~ReadAheadGzipReader() {
  {
    core::MutexLock lock(mu_);
    // Set under the mutex so that the thread cannot miss it between testing the flag and waiting.
    // A fill in progress is completed first.
    stopping_ = true;
  }
  freeCv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void ReadAheadGzipReader::Start() {
  // The first chunk is inflated here: a member that ends within it (every small state)
  // needs no thread at all.
  current_.bytes.reset(new char[kChunkSize]);
  FillChunk(current_);
  ended_ = current_.end;
  err_ = current_.err;
  if (ended_ || !err_.ok()) {
    mode_ = Mode::kFirstChunkOnly;
    return;
  }
  {
    core::MutexLock lock(mu_);
    // Counts the buffer in current_, which NextChunk() later hands to the thread: with kMaxChunks
    // at 8, Inflate() allocates at most 7 more.
    made_ = 1;
  }
  core::Result<core::Thread> thread = core::StartThread([this] { Inflate(); });
  if (thread.ok()) {
    thread_ = std::move(thread).value();
    mode_ = Mode::kThread;
  } else {
    mode_ = Mode::kCallerThread;  // no thread to be had: inflate in place instead
  }
}

core::Result<size_t> ReadAheadGzipReader::Read(char* buf, size_t n) {
  if (mode_ == Mode::kNotStarted) Start();
  if (mode_ == Mode::kCallerThread && pos_ == current_.len) return gz_.Read(buf, n);
  if (n == 0) return err_.ok() ? core::Result<size_t>(size_t{0}) : err_;
  for (;;) {
    if (pos_ < current_.len) {
      const size_t k = std::min(n, current_.len - pos_);
      std::memcpy(buf, current_.bytes.get() + pos_, k);
      pos_ += k;
      return k;
    }
    if (!err_.ok()) return err_;
    if (ended_) return size_t{0};
    if (mode_ == Mode::kCallerThread) return gz_.Read(buf, n);
    NextChunk();
  }
}

void ReadAheadGzipReader::NextChunk() {
  core::MutexLock lock(mu_);
  if (current_.bytes) {
    free_.push_back(std::move(current_.bytes));
    freeCv_.NotifyOne();
  }
  while (ready_.empty()) readyCv_.Wait(mu_);
  current_ = std::move(ready_.front());
  ready_.pop_front();
  pos_ = 0;
  ended_ = current_.end;
  err_ = current_.err;
}

void ReadAheadGzipReader::FillChunk(Chunk& chunk) {
  while (chunk.len < kChunkSize) {
    core::Result<size_t> got = gz_.Read(chunk.bytes.get() + chunk.len, kChunkSize - chunk.len);
    if (!got.ok()) {
      chunk.err = got.error();
      return;
    }
    if (got.value() == 0) {
      chunk.end = true;
      return;
    }
    chunk.len += got.value();
  }
}

void ReadAheadGzipReader::Inflate() {
  for (;;) {
    Chunk chunk;
    {
      core::MutexLock lock(mu_);
      while (free_.empty() && made_ >= kMaxChunks && !stopping_) freeCv_.Wait(mu_);
      if (stopping_) return;
      if (!free_.empty()) {
        chunk.bytes = std::move(free_.back());
        free_.pop_back();
      } else {
        ++made_;
      }
    }
    if (!chunk.bytes) chunk.bytes.reset(new char[kChunkSize]);
    FillChunk(chunk);
    // After a chunk with the end or a failure, Read() never calls NextChunk() again, so the thread
    // can leave without stranding a waiting caller.
    const bool last = chunk.end || !chunk.err.ok();
    {
      core::MutexLock lock(mu_);
      ready_.push_back(std::move(chunk));
    }
    readyCv_.NotifyOne();
    if (last) return;
  }
}

}  // namespace plx::compress
