#include "compress/gzip_parallel.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

#include "compress/zlib_settings.h"
#include "core/thread_start.h"

namespace plx::compress {

namespace {

using zlib_settings::kMemLevel;

constexpr int kRawDeflateWindowBits = -MAX_WBITS;  // no wrapper: the writer makes its own
constexpr unsigned char kOsUnix = 3;

const char kErrCompressorFailed[] = "gzip: compressor failed";

// The member header: no name, no time stamp; the extra flags say "fastest" or "best"
// where the level is either, as other compressors write them.
void Header(int level, char out[10]) {
  const zlib_settings::LevelAndStrategy z = zlib_settings::ForLevel(level);
  const int effective = z.level == Z_DEFAULT_COMPRESSION ? 6 : z.level;
  const unsigned char xfl =
      effective == 9 ? 2 : (z.strategy == Z_HUFFMAN_ONLY || effective < 2 ? 4 : 0);
  const unsigned char bytes[10] = {0x1f, 0x8b, Z_DEFLATED, 0, 0, 0, 0, 0, xfl, kOsUnix};
  std::memcpy(out, bytes, sizeof bytes);
}

void PutLittleEndian32(uint32_t v, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

class ParallelGzipWriter::Compressor {
 public:
  explicit Compressor(int level) {
    const zlib_settings::LevelAndStrategy z = zlib_settings::ForLevel(level);
    ok_ = deflateInit2(&zs_, z.level, Z_DEFLATED, kRawDeflateWindowBits, kMemLevel, z.strategy) ==
          Z_OK;
  }
  ~Compressor() {
    if (ok_) deflateEnd(&zs_);
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Deflates the job's chunk into job.out (grown as needed), primed with its dictionary,
  // ending with a sync flush or, for the last chunk, the end of the stream.
  void Run(Job& job) {
    job.outLen = 0;
    job.err = core::Error();
    if (!ok_) {
      job.err = core::Error(zlib_settings::kErrOutOfMemory);
      return;
    }
    auto* data = reinterpret_cast<Bytef*>(job.in.get() + kWindow);
    job.crc = static_cast<uint32_t>(crc32_z(0, data, job.len));
    if (deflateReset(&zs_) != Z_OK ||
        (job.dictLen > 0 &&
         deflateSetDictionary(&zs_, data - job.dictLen, static_cast<uInt>(job.dictLen)) != Z_OK)) {
      job.err = core::Error(kErrCompressorFailed);
      return;
    }
    // The bound holds for a stream ended at once; the flush marker needs a few bytes more.
    const size_t want = deflateBound(&zs_, static_cast<uLong>(job.len)) + 16;
    if (job.outCap < want) {
      job.out.reset(new char[want]);
      job.outCap = want;
    }
    zs_.next_in = data;
    zs_.avail_in = static_cast<uInt>(job.len);
    const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (job.outLen == job.outCap) Grow(job);
      zs_.next_out = reinterpret_cast<Bytef*>(job.out.get() + job.outLen);
      zs_.avail_out = static_cast<uInt>(job.outCap - job.outLen);
      const int rc = deflate(&zs_, flush);
      job.outLen = job.outCap - zs_.avail_out;
      if (rc == Z_STREAM_ERROR) {
        job.err = core::Error(kErrCompressorFailed);
        return;
      }
      if (job.last ? rc == Z_STREAM_END : zs_.avail_out != 0) return;
      if (zs_.avail_out != 0) {  // neither done nor out of room: zlib broke its contract
        job.err = core::Error(kErrCompressorFailed);
        return;
      }
    }
  }

 private:
  static void Grow(Job& job) {
    const size_t cap = job.outCap * 2;
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), job.out.get(), job.outLen);
    job.out = std::move(bigger);
    job.outCap = cap;
  }

  z_stream zs_{};
  bool ok_ = false;
};

ParallelGzipWriter::ParallelGzipWriter(core::ByteWriter* out, int level, size_t workers)
    : out_(out), level_(level), workerCount_(std::clamp<size_t>(workers, 1, kMaxWorkers)) {
  if (!ValidLevel(level)) {
    err_ = InvalidLevelError(level);
    return;
  }
  // The slots being compressed, the one being filled, and one compressed chunk waiting
  // for its turn to be written while the workers go on.
  slots_.resize(workerCount_ + 2);
  {
    core::MutexLock lock(mu_);
    done_.assign(slots_.size(), 0);
  }
  SetCurrent(0);
}

ParallelGzipWriter::~ParallelGzipWriter() {
  StopWorkers();
}

void ParallelGzipWriter::SetCurrent(size_t slot) {
  Job& job = slots_[slot];
  if (!job.in) job.in.reset(new char[kWindow + kChunkSize]);
  job.len = 0;
  current_ = slot;
  fill_ = job.in.get() + kWindow;
  room_ = kChunkSize;
}

void ParallelGzipWriter::WriteSlow(const char* data, size_t n) {
  if (finished_ || !err_.ok()) return;
  for (;;) {
    const size_t part = std::min(n, room_);
    std::memcpy(fill_, data, part);
    fill_ += part;
    room_ -= part;
    data += part;
    n -= part;
    if (n == 0) return;
    HandOver(false);
    if (!err_.ok()) return;
  }
}

void ParallelGzipWriter::HandOver(bool last) {
  Job& job = slots_[current_];
  job.len = kChunkSize - room_;
  job.last = last;
  room_ = 0;
  if (mode_ == Mode::kNotStarted && !last) Start();
  if (mode_ == Mode::kThreads) {
    {
      core::MutexLock lock(mu_);
      queue_.push_back(&job);
    }
    workCv_.NotifyOne();
    ++inFlight_;
    // Every slot is taken: the next one to fill is the oldest, which must be written first.
    if (inFlight_ == slots_.size()) EmitOldest();
  } else {
    if (!here_) here_ = std::make_unique<Compressor>(level_);
    here_->Run(job);
    Emit(job);
  }
  if (last || !err_.ok()) return;

  const size_t nextSlot = (current_ + 1) % slots_.size();
  SetCurrent(nextSlot);
  Job& next = slots_[nextSlot];
  // Workers only read a chunk's bytes, so the tail is copied while one may be compressing.
  next.dictLen = std::min(kWindow, job.dictLen + job.len);
  std::memcpy(next.in.get() + kWindow - next.dictLen,
              job.in.get() + kWindow + job.len - next.dictLen, next.dictLen);
}

void ParallelGzipWriter::Start() {
  // Fewer threads than asked for still share the work; none leaves it to the caller.
  while (threads_.size() < workerCount_) {
    core::Result<core::Thread> worker = core::StartThread([this] { Work(); });
    if (!worker.ok()) break;
    threads_.push_back(std::move(worker).value());
  }
  mode_ = threads_.empty() ? Mode::kCallerThread : Mode::kThreads;
}

void ParallelGzipWriter::Work() {
  Compressor compressor(level_);
  for (;;) {
    Job* job = nullptr;
    {
      core::MutexLock lock(mu_);
      while (queue_.empty() && !stopping_) workCv_.Wait(mu_);
      if (stopping_) return;
      job = queue_.front();
      queue_.pop_front();
    }
    compressor.Run(*job);
    {
      core::MutexLock lock(mu_);
      done_[static_cast<size_t>(job - slots_.data())] = 1;
    }
    doneCv_.NotifyOne();  // only the caller waits for it
  }
}

void ParallelGzipWriter::EmitOldest() {
  const size_t oldest = (current_ + slots_.size() + 1 - inFlight_) % slots_.size();
  {
    core::MutexLock lock(mu_);
    while (!done_[oldest]) doneCv_.Wait(mu_);
    done_[oldest] = 0;
  }
  --inFlight_;
  Emit(slots_[oldest]);
}

void ParallelGzipWriter::Emit(Job& job) {
  if (!err_.ok()) return;
  if (!job.err.ok()) return Fail(job.err);
  if (!headerWritten_) {
    char header[10];
    Header(level_, header);
    if (core::Error err = out_->Write(header, sizeof header); !err.ok()) return Fail(err);
    headerWritten_ = true;
  }
  if (core::Error err = out_->Write(job.out.get(), job.outLen); !err.ok()) return Fail(err);
  crc_ = static_cast<uint32_t>(crc32_combine(crc_, job.crc, static_cast<z_off_t>(job.len)));
  totalLen_ += static_cast<uint32_t>(job.len);
}

void ParallelGzipWriter::Fail(core::Error err) {
  err_ = std::move(err);
  room_ = 0;  // every later write takes the slow path, which drops it
}

void ParallelGzipWriter::StopWorkers() {
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
  }
  workCv_.NotifyAll();
  for (core::Thread& t : threads_) t.join();
  threads_.clear();
}

core::Error ParallelGzipWriter::Finish() {
  if (finished_) return err_.ok() ? core::Error("gzip: writer already finished") : err_;
  finished_ = true;
  if (err_.ok()) {
    HandOver(true);
    while (inFlight_ > 0 && err_.ok()) EmitOldest();
  }
  if (err_.ok()) {
    char trailer[8];
    PutLittleEndian32(crc_, trailer);
    PutLittleEndian32(totalLen_, trailer + 4);
    if (core::Error err = out_->Write(trailer, sizeof trailer); !err.ok()) Fail(err);
  }
  StopWorkers();
  room_ = 0;
  return err_;
}

}  // namespace plx::compress
