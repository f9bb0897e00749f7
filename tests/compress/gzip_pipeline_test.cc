// PipelinedGzipWriter against the single-threaded GzipWriter: the same bytes for sizes
// around the chunk boundaries and any way of writing them, a destination slower than the
// caller, the destination's failures, and an end without Finish.
#include "compress/gzip_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "compress/gzip.h"
#include "compress/gzip_stream.h"
#include "core/byte_stream.h"

namespace plx::compress {
namespace {

constexpr size_t kChunk = PipelinedGzipWriter::kChunkSize;
// Enough chunks that each of them is used several times over.
constexpr size_t kManyChunks = 2 * PipelinedGzipWriter::kMaxChunks + 1;

// Repetitive records with a random number in each, so that the compressor has both
// matches and literals to do.
std::string Sample(size_t size) {
  std::mt19937 rng(11);
  std::string s;
  while (s.size() < size) {
    s += "{\"Host\":" + std::to_string(rng() % 50) + ",\"Name\":\"service.requests.count." +
         std::to_string(rng()) + "\"}";
  }
  s.resize(size);
  return s;
}

std::string WithGzipWriter(std::string_view data, int level) {
  std::string out;
  core::StringWriter sink(&out);
  GzipWriter gz(&sink, level);
  gz.write(data.data(), data.size());
  EXPECT_TRUE(gz.Finish().ok());
  return out;
}

core::Error WriteInPieces(PipelinedGzipWriter& gz, std::string_view data, size_t piece) {
  for (size_t off = 0; off < data.size(); off += piece) {
    std::string_view part = data.substr(off, piece);
    gz.write(part.data(), part.size());
  }
  return gz.Finish();
}

TEST(PipelinedGzipWriter, WritesWhatTheStreamingWriterWrites) {
  struct Case {
    size_t size;
    size_t piece;
  } cases[] = {
      {0, 1},
      {1, 1},
      {kChunk - 1, 7},
      {kChunk, kChunk},  // exactly one chunk: the thread starts and gets it whole
      {kChunk + 1, 1},
      {kManyChunks * kChunk + 17, 100},
      {kManyChunks * kChunk + 17, 3 * kChunk + 5},  // one write spans several chunks
  };
  for (int level : {1, kDefaultLevel}) {
    for (const Case& c : cases) {
      const std::string data = Sample(c.size);
      std::string out;
      core::StringWriter sink(&out);
      PipelinedGzipWriter gz(&sink, level);
      ASSERT_TRUE(WriteInPieces(gz, data, c.piece).ok()) << c.size;
      EXPECT_EQ(out, WithGzipWriter(data, level)) << c.size << " by " << c.piece;
      core::Result<std::string> back = Gunzip(out);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(back.value(), data) << c.size;
    }
  }
}

// Takes its time over every write, so that the caller runs out of chunks and waits.
class SlowWriter final : public core::ByteWriter {
 public:
  explicit SlowWriter(std::string* out) : inner_(out) {}
  core::Error Write(const char* data, size_t n) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return inner_.Write(data, n);
  }

 private:
  core::StringWriter inner_;
};

TEST(PipelinedGzipWriter, ADestinationSlowerThanTheCallerHoldsTheCallerBack) {
  // Random bytes do not compress: every chunk becomes several writes to the destination.
  std::mt19937 rng(3);
  std::string data(kManyChunks * kChunk, '\0');
  for (char& ch : data) ch = static_cast<char>(rng());
  std::string out;
  SlowWriter sink(&out);
  PipelinedGzipWriter gz(&sink, 1);
  ASSERT_TRUE(WriteInPieces(gz, data, 4096).ok());
  EXPECT_EQ(out, WithGzipWriter(data, 1));
}

// Accepts `budget` bytes, then fails every write.
class FullDisk final : public core::ByteWriter {
 public:
  explicit FullDisk(size_t budget) : budget_(budget) {}
  core::Error Write(const char*, size_t n) override {
    ++calls;
    if (n > budget_) return core::Error("write: No space left on device");
    budget_ -= n;
    return {};
  }
  int calls = 0;

 private:
  size_t budget_;
};

TEST(PipelinedGzipWriter, TheDestinationsFailureIsReturnedByFinish) {
  struct Case {
    size_t size;  // below one chunk: compressed on the caller's thread
    size_t budget;
  } cases[] = {{100, 0}, {kChunk / 2, 0}, {kManyChunks * kChunk, 0}, {kManyChunks * kChunk, 70000}};
  for (const Case& c : cases) {
    const std::string data = Sample(c.size);
    FullDisk sink(c.budget);
    PipelinedGzipWriter gz(&sink, 1);
    EXPECT_EQ(WriteInPieces(gz, data, 1000).message(), "write: No space left on device")
        << c.size << " into " << c.budget;
    const int calls = sink.calls;
    EXPECT_GE(calls, 1);
    gz.write(data.data(), data.size());  // after Finish: dropped
    EXPECT_EQ(sink.calls, calls);
  }
}

TEST(PipelinedGzipWriter, BadLevelWritesNothing) {
  const std::string data = Sample(kManyChunks * kChunk);
  for (int level : {-3, 10}) {
    std::string out;
    core::StringWriter sink(&out);
    PipelinedGzipWriter gz(&sink, level);
    EXPECT_EQ(WriteInPieces(gz, data, kChunk / 3).message(),
              "gzip: invalid compression level: " + std::to_string(level));
    EXPECT_EQ(out, "");
  }
}

TEST(PipelinedGzipWriter, FinishTwiceAndWritesAfterFinish) {
  const std::string data = Sample(kManyChunks * kChunk);
  for (size_t size : {size_t{10}, data.size()}) {
    std::string out;
    core::StringWriter sink(&out);
    PipelinedGzipWriter gz(&sink, 1);
    ASSERT_TRUE(WriteInPieces(gz, std::string_view(data).substr(0, size), 999).ok());
    const std::string finished = out;
    gz.write(data.data(), data.size());
    gz.write("x", 1);
    EXPECT_EQ(gz.Finish().message(), "gzip: writer already finished");
    EXPECT_EQ(out, finished);
  }
}

TEST(PipelinedGzipWriter, EndWithoutFinishLeavesAnUnfinishedMember) {
  const std::string data = Sample(kManyChunks * kChunk);
  std::string out;
  {
    core::StringWriter sink(&out);
    PipelinedGzipWriter gz(&sink, 1);
    gz.write(data.data(), data.size());
  }  // the thread ends with the writer; no trailer is written
  ASSERT_FALSE(out.empty());
  core::BytesReader in(out);
  GzipReader reader(&in);
  std::string buf(kChunk, '\0');
  core::Result<size_t> got = size_t{0};
  do {
    got = reader.Read(buf.data(), buf.size());
  } while (got.ok() && got.value() > 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "gzip data is truncated");
}

}  // namespace
}  // namespace plx::compress
