/*
 * Round-trips data through GzipWriter and GzipReader in many piece sizes, and checks what each
 * reports for damage, truncation and a failing destination. Compress pushes bytes through a writer
 * into a string; Decompress pulls them back until a read returns zero bytes or an error. A
 * writer's error is taken from Finish, so Finish has to follow the last write. TrickleReader and
 * BrokenWriter replace the in-memory ends where a slow source or a failing destination is needed.
 */
#include "compress/gzip_stream.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>

#include "compress/gzip.h"
#include "core/byte_stream.h"

namespace plx::compress {
namespace {

// Hands out at most `step` bytes per call, to exercise every refill path.
class TrickleReader final : public core::ByteReader {
 public:
  TrickleReader(std::string_view data, size_t step) : inner_(data), step_(step) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    // The cap makes short reads normal: with a step of 3, a request for 512 bytes gets at most 3.
    // The step must be at least 1, because a read of zero bytes means the end.
    return inner_.Read(buf, std::min(n, step_));
  }

 private:
  core::BytesReader inner_;
  size_t step_;
};

// Half compressible text, half random bytes: several compressor buffers' worth.
std::string Sample(size_t size) {
  // The fixed seed gives the same bytes on every run. Each round adds 34 to 36 bytes of record
  // text and 16 random ones; the last may overshoot, and resize cuts it back.
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < size) {
    s += "{\"Value\":" + std::to_string(rng() % 1000) + ",\"Timestamp\":1700000000}";
    for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(rng()));
  }
  s.resize(size);
  return s;
}

// The piece must be at least 1 or the loop never advances. For 3145745 bytes in pieces of 307200
// there are 11 writes, the last of 73745 bytes, because substr stops at the end. Empty data makes
// no write at all.
std::string Compress(std::string_view data, size_t piece) {
  std::string out;
  core::StringWriter sink(&out);
  GzipWriter gz(&sink);
  for (size_t off = 0; off < data.size(); off += piece) {
    std::string_view part = data.substr(off, piece);
    gz.write(part.data(), part.size());
  }
  // EXPECT rather than ASSERT, as a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(gz.Finish().ok());
  return out;
}

// On an error the bytes decoded so far are dropped, so callers see either the whole content or the
// reason.
core::Result<std::string> Decompress(core::ByteReader& in, size_t piece) {
  GzipReader gz(&in);
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    core::Result<size_t> got = gz.Read(buf.data(), buf.size());
    if (!got.ok()) return got.error();
    if (got.value() == 0) return out;
    out.append(buf.data(), got.value());
  }
}

TEST(GzipStream, RoundTripsInPiecesOfAnySize) {
  const std::string data = Sample(3 * 1024 * 1024 + 17);
  // Byte-wise writing is covered below, on less data.
  for (size_t writePiece : {size_t{9}, size_t{300 * 1024}, data.size()}) {
    const std::string packed = Compress(data, writePiece);
    // A standard gzip member: the whole-buffer decompressor agrees.
    core::Result<std::string> plain = compress::Gunzip(packed);
    ASSERT_TRUE(plain.ok()) << plain.error().message();
    EXPECT_EQ(plain.value(), data);
    for (size_t readPiece : {size_t{1000}, size_t{64 * 1024}}) {
      core::BytesReader in(packed);
      core::Result<std::string> back = Decompress(in, readPiece);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(back.value(), data) << writePiece << " " << readPiece;
    }
  }
}

TEST(GzipStream, ByteWiseWritesAndTrickledInput) {
  const std::string data = Sample(100 * 1024);
  const std::string packed = Compress(data, 1);
  TrickleReader in(packed, 3);
  core::Result<std::string> back = Decompress(in, 7);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value(), data);
}

// Compress makes no write for empty data, so Finish alone has to produce the header, an empty body
// and the trailer.
TEST(GzipStream, EmptyInputMakesAValidMember) {
  const std::string packed = Compress("", 1);
  core::BytesReader in(packed);
  core::Result<std::string> back = Decompress(in, 10);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), "");
}

// Length 0 counts too: no input at all is an error, not an empty result. The full length is left
// out because that member is complete.
TEST(GzipStream, EveryPrefixOfAMemberIsTruncated) {
  const std::string packed = Compress(Sample(2000), 100);
  for (size_t len = 0; len < packed.size(); ++len) {
    core::BytesReader in(std::string_view(packed).substr(0, len));
    core::Result<std::string> back = Decompress(in, 512);
    ASSERT_FALSE(back.ok()) << len;
    EXPECT_EQ(back.error().message(), "gzip data is truncated") << len;
  }
}

TEST(GzipStream, DamageIsReported) {
  const std::string packed = Compress(Sample(5000), 100);
  // A gzip member ends with a 4-byte CRC and then a 4-byte length, so size - 7 is inside the CRC
  // and size - 2 inside the length. The CRC stays right in the last case, which lets the length
  // check be reached.
  struct Case {
    size_t at;
    std::string error;
  } cases[] = {
      {0, "gzip data is corrupt: incorrect header check"},
      {packed.size() - 7, "gzip data is corrupt: incorrect data check"},
      {packed.size() - 2, "gzip data is corrupt: incorrect length check"},
  };
  for (const Case& c : cases) {
    std::string bad = packed;
    bad[c.at] ^= 0x10;
    core::BytesReader in(bad);
    core::Result<std::string> back = Decompress(in, 512);
    ASSERT_FALSE(back.ok()) << c.at;
    EXPECT_EQ(back.error().message(), c.error);
  }
}

// The stream ends with its first member. Gunzip differs: it takes following bytes as another
// member and rejects these.
TEST(GzipStream, BytesAfterTheMemberAreNotRead) {
  const std::string packed = Compress("hello", 5) + "trailing";
  core::BytesReader in(packed);
  core::Result<std::string> back = Decompress(in, 3);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), "hello");
}

TEST(GzipStream, EveryLevelOfTheRangeAndNoOther) {
  const std::string data = Sample(200 * 1024);
  for (int level = kMinLevel; level <= kMaxLevel; ++level) {
    std::string packed;
    core::StringWriter sink(&packed);
    GzipWriter gz(&sink, level);
    gz.write(data.data(), data.size());
    ASSERT_TRUE(gz.Finish().ok()) << level;
    core::BytesReader in(packed);
    core::Result<std::string> back = Decompress(in, 4096);
    ASSERT_TRUE(back.ok()) << level << ": " << back.error().message();
    EXPECT_EQ(back.value(), data) << level;
  }
  // A bad level is reported by Finish, and the write before it must put nothing into the
  // destination, not even a header.
  for (int level : {-3, 10, INT_MIN, INT_MAX}) {
    std::string packed;
    core::StringWriter sink(&packed);
    GzipWriter gz(&sink, level);
    gz.write(data.data(), data.size());
    EXPECT_EQ(gz.Finish().message(), "gzip: invalid compression level: " + std::to_string(level));
    EXPECT_EQ(packed, "");
  }
}

class BrokenWriter final : public core::ByteWriter {
 public:
  core::Error Write(const char*, size_t) override {
    ++calls;
    return core::Error("write: Broken pipe");
  }
  int calls = 0;
};

// The error arises while data is being written but is read only from Finish, so the writer has to
// remember it through the second write.
TEST(GzipStream, WriterFailureIsKeptUntilFinish) {
  BrokenWriter sink;
  GzipWriter gz(&sink);
  const std::string data = Sample(1024 * 1024);
  gz.write(data.data(), data.size());
  gz.write(data.data(), data.size());
  EXPECT_EQ(gz.Finish().message(), "write: Broken pipe");
  EXPECT_EQ(sink.calls, 1);  // nothing more is tried after the first failure
}

}  // namespace
}  // namespace plx::compress
