#include "compress/gzip_pipeline.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "core/thread_start.h"

namespace plx::compress {

PipelinedGzipWriter::PipelinedGzipWriter(core::ByteWriter* out, int level)
    : gz_(out, level), chunk_(new char[kChunkSize]) {}

PipelinedGzipWriter::~PipelinedGzipWriter() {
  if (thread_.joinable()) {
    full_.Close();
    thread_.join();
  }
}

void PipelinedGzipWriter::WriteSlow(const char* data, size_t n) {
  if (finished_) return;
  while (n > 0) {
    const size_t part = std::min(n, kChunkSize - len_);
    std::memcpy(chunk_.get() + len_, data, part);
    len_ += part;
    data += part;
    n -= part;
    if (len_ == kChunkSize) HandOver();
  }
}

void PipelinedGzipWriter::HandOver() {
  if (mode_ == Mode::kNotStarted) Start();
  if (mode_ == Mode::kCallerThread) {
    gz_.write(chunk_.get(), len_);
    len_ = 0;
    return;
  }
  full_.Send(Chunk{std::move(chunk_), len_});
  len_ = 0;
  Chunk next;
  if (free_.TryRecv(next) == core::ChanStatus::kOk) {
    chunk_ = std::move(next.bytes);
  } else if (chunksMade_ < kMaxChunks) {
    chunk_.reset(new char[kChunkSize]);
    ++chunksMade_;
  } else {
    // Every chunk is queued or being compressed: wait for the first to come back.
    chunk_ = std::move(free_.Recv()->bytes);
  }
}

void PipelinedGzipWriter::Start() {
  try {
    thread_ = core::NewThread([this] { Compress(); });
    mode_ = Mode::kThread;
  } catch (const std::system_error&) {
    mode_ = Mode::kCallerThread;  // no thread to be had: compress in place instead
  }
}

void PipelinedGzipWriter::Compress() {
  while (std::optional<Chunk> c = full_.Recv()) {
    gz_.write(c->bytes.get(), c->size);
    free_.Send(std::move(*c));
  }
}

core::Error PipelinedGzipWriter::Finish() {
  if (finished_) return gz_.Finish();  // reports the second call as GzipWriter does
  finished_ = true;
  if (mode_ == Mode::kThread) {
    full_.Send(Chunk{std::move(chunk_), len_});
    full_.Close();
    thread_.join();
    Chunk back;  // the thread gave every chunk back
    if (free_.TryRecv(back) == core::ChanStatus::kOk) chunk_ = std::move(back.bytes);
  } else {
    gz_.write(chunk_.get(), len_);
  }
  if (!chunk_) chunk_.reset(new char[kChunkSize]);
  len_ = kChunkSize;  // whatever is written after this goes to WriteSlow, which drops it
  return gz_.Finish();
}

}  // namespace plx::compress
