// ReadAheadGzipReader against the streaming reader it wraps: the same bytes whatever the
// sizes and read pieces, the same errors for cut and damaged members (after bytes that
// are the data's beginning), and a reader dropped half way.
#include "compress/gzip_read_ahead.h"

#include <gtest/gtest.h>

#include <string>

#include "compress/gzip.h"
#include "compress/gzip_stream.h"
#include "core/byte_stream.h"
#include "support/sample_bytes.h"

namespace plx::compress {
namespace {

constexpr size_t kChunk = ReadAheadGzipReader::kChunkSize;

std::string Sample(size_t size) {
  return test_support::RecordText(size, 5);
}

std::string Pack(std::string_view data) {
  std::string out;
  core::StringWriter sink(&out);
  GzipWriter gz(&sink);
  gz.write(data.data(), data.size());
  EXPECT_TRUE(gz.Finish().ok());
  return out;
}

// Reads to the end or the first failure; `got` holds what came before either.
core::Error ReadAll(core::ByteReader& reader, size_t piece, std::string& got) {
  std::string buf(piece, '\0');
  for (;;) {
    core::Result<size_t> n = reader.Read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (n.value() == 0) return {};
    got.append(buf.data(), n.value());
  }
}

TEST(ReadAheadGzipReader, ReadsWhatTheStreamingReaderReads) {
  for (size_t size : {size_t{0}, size_t{1}, kChunk - 1, kChunk, kChunk + 1,
                      3 * ReadAheadGzipReader::kMaxChunks * kChunk + 5}) {
    const std::string data = Sample(size);
    const std::string packed = Pack(data);
    for (size_t piece : {size_t{1000}, kChunk, 3 * kChunk}) {
      if (piece == 1000 && size > 4 * kChunk) continue;  // many small reads: covered below
      core::BytesReader in(packed);
      ReadAheadGzipReader reader(&in);
      std::string got;
      core::Error err = ReadAll(reader, piece, got);
      ASSERT_TRUE(err.ok()) << err.message();
      EXPECT_EQ(got, data) << size << " by " << piece;
      // The end stays the end.
      char c;
      EXPECT_EQ(reader.Read(&c, 1).value(), 0u);
    }
  }
}

TEST(ReadAheadGzipReader, FailuresComeAfterTheBytesBeforeThem) {
  const std::string data = Sample(5 * kChunk);
  const std::string packed = Pack(data);
  std::string flipped = packed;
  flipped[packed.size() - 7] ^= 0x10;  // the CRC
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"cut in the middle", packed.substr(0, packed.size() / 2), "gzip data is truncated"},
      {"cut before the trailer", packed.substr(0, packed.size() - 8), "gzip data is truncated"},
      {"checksum", flipped, "gzip data is corrupt: incorrect data check"},
      {"empty", "", "gzip data is truncated"},
  };
  for (const Case& c : cases) {
    core::BytesReader plainIn(c.bytes);
    GzipReader plain(&plainIn);
    std::string plainGot;
    EXPECT_EQ(ReadAll(plain, 4096, plainGot).message(), c.error) << c.what;

    core::BytesReader in(c.bytes);
    ReadAheadGzipReader reader(&in);
    std::string got;
    EXPECT_EQ(ReadAll(reader, 4096, got).message(), c.error) << c.what;
    // What came before the failure is the data's beginning (how much of it depends on
    // where the reads happened to stop, as with the streaming reader).
    EXPECT_EQ(got, data.substr(0, got.size())) << c.what;
    EXPECT_EQ(plainGot, data.substr(0, plainGot.size())) << c.what;
    char ch;
    EXPECT_EQ(reader.Read(&ch, 1).error().message(), c.error) << c.what;
  }
}

TEST(ReadAheadGzipReader, DroppedHalfWayStopsTheThread) {
  const std::string data = Sample(12 * ReadAheadGzipReader::kMaxChunks * kChunk);
  const std::string packed = Pack(data);
  for (size_t taken : {size_t{0}, size_t{1}, 2 * kChunk + 3}) {
    core::BytesReader in(packed);
    ReadAheadGzipReader reader(&in);
    std::string buf(taken + 1, '\0');
    if (taken > 0) {
      std::string got;
      while (got.size() < taken) {
        core::Result<size_t> n = reader.Read(buf.data(), taken - got.size());
        ASSERT_TRUE(n.ok() && n.value() > 0);
        got.append(buf.data(), n.value());
      }
      EXPECT_EQ(got, data.substr(0, taken));
    }
  }  // each reader is destroyed with the thread blocked on a full queue, or still running
}

}  // namespace
}  // namespace plx::compress
