// ParallelGzipWriter: one ordinary gzip member whatever the sizes, pieces and number of
// workers, read back by a plain single-member inflate and by the streaming reader; matches
// that reach across chunk boundaries; a destination slower than the caller; the
// destination's failures; and an end without Finish.
#include "compress/gzip_parallel.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "compress/gzip.h"
#include "compress/gzip_stream.h"
#include "core/byte_stream.h"
#include "support/sample_bytes.h"

namespace plx::compress {
namespace {

constexpr size_t kChunk = ParallelGzipWriter::kChunkSize;

using test_support::RandomBytes;

std::string Sample(size_t size, uint32_t seed = 11) {
  return test_support::RecordText(size, seed);
}

// Inflates exactly one gzip member that must span the whole input: a second member or
// trailing bytes fail, as does a bad header, body or trailer.
std::string InflateOneMember(std::string_view gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char buf[1 << 16];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << (zs.msg ? zs.msg : "");
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the member";
  inflateEnd(&zs);
  return out;
}

std::string ReadWithStreamingReader(std::string_view gz) {
  core::BytesReader in(gz);
  GzipReader reader(&in);
  std::string out, buf(100000, '\0');
  for (;;) {
    core::Result<size_t> got = reader.Read(buf.data(), buf.size());
    EXPECT_TRUE(got.ok()) << got.error().message();
    if (!got.ok() || got.value() == 0) return out;
    out.append(buf.data(), got.value());
  }
}

core::Error WriteInPieces(ParallelGzipWriter& gz, std::string_view data, size_t piece) {
  for (size_t off = 0; off < data.size(); off += piece) {
    std::string_view part = data.substr(off, piece);
    gz.write(part.data(), part.size());
  }
  return gz.Finish();
}

std::string Compress(std::string_view data, int level, size_t workers, size_t piece) {
  std::string out;
  core::StringWriter sink(&out);
  ParallelGzipWriter gz(&sink, level, workers);
  core::Error err = WriteInPieces(gz, data, piece);
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

TEST(ParallelGzipWriter, WritesOneMemberThatEveryReaderReads) {
  struct Case {
    size_t size;
    size_t piece;
  } cases[] = {
      {0, 1},
      {1, 1},
      {kChunk - 1, 7},
      {kChunk, kChunk},  // exactly one chunk: the last one is empty
      {kChunk + 1, 1},
      {9 * kChunk + 17, 1000},
      {9 * kChunk + 17, 3 * kChunk + 5},  // one write spans several chunks
  };
  for (size_t workers : {1, 2, 3}) {
    for (const Case& c : cases) {
      const std::string data = Sample(c.size);
      const std::string out = Compress(data, kDefaultLevel, workers, c.piece);
      EXPECT_EQ(InflateOneMember(out), data) << c.size << " by " << c.piece << ", " << workers;
      EXPECT_EQ(ReadWithStreamingReader(out), data) << c.size << ", " << workers;
    }
  }
}

TEST(ParallelGzipWriter, EveryLevelOfTheRange) {
  const std::string data = Sample(2 * kChunk) + RandomBytes(kChunk / 2, 5) + Sample(kChunk, 12);
  for (int level = kMinLevel; level <= kMaxLevel; ++level) {
    const std::string out = Compress(data, level, 2, 4096);
    EXPECT_EQ(InflateOneMember(out), data) << "level " << level;
    // The header's extra flags say what the level is, as zlib's own header does.
    std::string zlibOut;
    core::StringWriter sink(&zlibOut);
    GzipWriter zlibGz(&sink, level);
    zlibGz.write(data.data(), 1);
    ASSERT_TRUE(zlibGz.Finish().ok());
    EXPECT_EQ(out.substr(0, 10), zlibOut.substr(0, 10)) << "level " << level;
  }
}

// Each chunk is primed with the bytes before it: data that repeats with a period shorter
// than the window compresses in chunks as well as in one stream. Without the priming
// every chunk would spell its first period out in literals.
TEST(ParallelGzipWriter, MatchesReachBackAcrossChunks) {
  const std::string period = RandomBytes(20000, 9);
  std::string data;
  while (data.size() < 8 * kChunk) data += period;
  const std::string out = Compress(data, kDefaultLevel, 2, 65536);
  EXPECT_EQ(InflateOneMember(out), data);
  std::string single;
  core::StringWriter sink(&single);
  GzipWriter gz(&sink);
  gz.write(data.data(), data.size());
  ASSERT_TRUE(gz.Finish().ok());
  // Unprimed, each of the 8 chunks would cost at least one period (20000 bytes) more.
  EXPECT_LT(out.size(), single.size() + 1000);
}

// Takes its time over every write, so that the caller runs out of slots and waits.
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

TEST(ParallelGzipWriter, ADestinationSlowerThanTheCallerHoldsTheCallerBack) {
  // Random bytes do not compress: every chunk is a large write to the destination.
  const std::string data = RandomBytes(12 * kChunk + 3, 3);
  std::string out;
  SlowWriter sink(&out);
  ParallelGzipWriter gz(&sink, 1);
  ASSERT_TRUE(WriteInPieces(gz, data, 4096).ok());
  EXPECT_EQ(InflateOneMember(out), data);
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

TEST(ParallelGzipWriter, TheDestinationsFailureIsReturnedByFinish) {
  struct Case {
    size_t size;
    size_t budget;
  } cases[] = {{100, 0}, {100, 12}, {kChunk / 2, 0}, {12 * kChunk, 0}, {12 * kChunk, 70000}};
  for (const Case& c : cases) {
    const std::string data = RandomBytes(c.size, 4);
    FullDisk sink(c.budget);
    ParallelGzipWriter gz(&sink, 1);
    EXPECT_EQ(WriteInPieces(gz, data, 1000).message(), "write: No space left on device")
        << c.size << " into " << c.budget;
    const int calls = sink.calls;
    EXPECT_GE(calls, 1);
    gz.write(data.data(), data.size());  // after Finish: dropped
    EXPECT_EQ(gz.Finish().message(), "write: No space left on device");
    EXPECT_EQ(sink.calls, calls);
  }
}

TEST(ParallelGzipWriter, BadLevelWritesNothing) {
  const std::string data = Sample(5 * kChunk);
  for (int level : {-3, 10}) {
    std::string out;
    core::StringWriter sink(&out);
    ParallelGzipWriter gz(&sink, level);
    EXPECT_EQ(WriteInPieces(gz, data, kChunk / 3).message(),
              "gzip: invalid compression level: " + std::to_string(level));
    EXPECT_EQ(out, "");
  }
}

TEST(ParallelGzipWriter, FinishTwiceAndWritesAfterFinish) {
  const std::string data = Sample(5 * kChunk);
  for (size_t size : {size_t{10}, data.size()}) {
    std::string out;
    core::StringWriter sink(&out);
    ParallelGzipWriter gz(&sink, 1);
    ASSERT_TRUE(WriteInPieces(gz, std::string_view(data).substr(0, size), 999).ok());
    const std::string finished = out;
    gz.write(data.data(), data.size());
    gz.write("x", 1);
    EXPECT_EQ(gz.Finish().message(), "gzip: writer already finished");
    EXPECT_EQ(out, finished);
    EXPECT_EQ(InflateOneMember(out), data.substr(0, size));
  }
}

TEST(ParallelGzipWriter, EndWithoutFinishLeavesAnUnfinishedMember) {
  const std::string data = Sample(12 * kChunk);
  std::string out;
  {
    core::StringWriter sink(&out);
    ParallelGzipWriter gz(&sink, 1);
    gz.write(data.data(), data.size());
  }  // the workers stop with the writer; no trailer is written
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
