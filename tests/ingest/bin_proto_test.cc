/*
 * Exercises the binary observation format from both ends: decoding a message, encoding
 * observations into messages, and cutting single messages out of a byte stream. Messages are put
 * together by hand from small byte helpers, so a header can contradict its samples, and what the
 * encoder produces is fed back through the decoder. Framing runs against a reader that replays
 * scripted chunks, which places short reads, an early end or a read error at a chosen byte. The
 * last tests cover two text helpers, one parsing comma-separated observations and one packing
 * lines into datagrams.
 */
#include "ingest/bin_proto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "ingest/client.h"
#include "ingest/stream_framing.h"

namespace plx::ingest {
namespace {

using Bytes = std::vector<uint8_t>;

// The 27-byte message: size 27, count 1, host 1, timestamp 1600000000, value 1.0, type g,
// name "a".
const Bytes kOneSample = {0x00, 0x1b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x01, 0x5f, 0x5e, 0x10, 0x00, 0x3f, 0xf0,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x67, 0x01, 0x61};

// Builds the expected side of a comparison. Rate is not set and keeps the default of Observation.
// The type is passed as a char for readable calls and stored as its byte, so 'g' becomes 103.
metric::Observation Obs(uint64_t host, std::string name, double value, char type, uint32_t ts) {
  metric::Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = static_cast<uint8_t>(type);
  o.Timestamp = core::Ts(ts);
  return o;
}

// Builds a message by hand; `size` and `count` may lie.
Bytes Message(uint16_t size, uint16_t count, const Bytes& samples) {
  // Size and count go in high byte first: 27 becomes 0x00 0x1b. The header is 16 bytes long (2
  // size, 2 count, 8 host, 4 timestamp), so a truthful size is 16 plus the length of the samples.
  Bytes m = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0, 0};
  m[2] = static_cast<uint8_t>(count >> 8);
  m[3] = static_cast<uint8_t>(count);
  Bytes tail = {0, 0, 0, 0, 0, 0, 0, 9, 0x5f, 0x5e, 0x10, 0x00};  // host 9, ts 1600000000
  m.insert(m.end(), tail.begin(), tail.end());
  m.insert(m.end(), samples.begin(), samples.end());
  return m;
}

// A sample takes 10 bytes plus its name: 8 for the value, 1 for the type, 1 for the name length.
// The length is cut to one byte, so names must stay within 255 bytes; 256 would be written as 0.
Bytes Sample(double value, uint8_t type, const std::string& name) {
  Bytes s;
  uint64_t bits = std::bit_cast<uint64_t>(value);
  // Sends the bit pattern of the double from the top byte down. For 1.0 the pattern is
  // 0x3FF0000000000000, so the first two bytes are 0x3f 0xf0, as in kOneSample.
  for (int shift = 56; shift >= 0; shift -= 8) s.push_back(static_cast<uint8_t>(bits >> shift));
  s.push_back(type);
  s.push_back(static_cast<uint8_t>(name.size()));
  s.insert(s.end(), name.begin(), name.end());
  return s;
}

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

TEST(DecodeObservationsBin, DecodesTheReferenceMessage) {
  metric::ObservationBatch batch;
  // Starts at a wrong value, so the check for 0 proves that the decoder writes the count even when
  // it drops nothing.
  size_t dropped = 99;
  ASSERT_FALSE(decodeObservationsBin(kOneSample, batch, &dropped));
  EXPECT_EQ(dropped, 0u);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0], Obs(1, "a", 1.0, 'g', 1600000000));
  EXPECT_EQ(batch[0].Rate, 0);
}

TEST(DecodeObservationsBin, EmptyNameIsAccepted) {
  Bytes s = Sample(2.5, 'c', "");
  metric::ObservationBatch batch;
  // The sample is 10 bytes, so the size is 26, the least a message with one sample can have. The
  // decoder has to accept a name length of 0 at the very end of the payload.
  ASSERT_FALSE(decodeObservationsBin(Message(16 + s.size(), 1, s), batch));
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0], Obs(9, "", 2.5, 'c', 1600000000));
}

struct BadMessage {
  const char* what;
  Bytes payload;
  std::string error;
};

class DecodeBadMessage : public ::testing::TestWithParam<BadMessage> {};

TEST_P(DecodeBadMessage, DropsTheWholeMessage) {
  metric::ObservationBatch batch = {Obs(5, "kept", 1, 'g', 1)};
  core::Error err = decodeObservationsBin(GetParam().payload, batch);
  EXPECT_EQ(err.message(), GetParam().error);
  // What the batch held before stays; nothing of the bad message is appended.
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].Name, "kept");
}

// kBadType is well formed apart from its type: t is a timer, which the text lines allow and this
// format refuses.
const Bytes kS1 = Sample(1, 'd', "x");   // 11 bytes
const Bytes kS2 = Sample(2, 'g', "yy");  // 12 bytes
const Bytes kBadType = Sample(3, 't', "z");

// Most rows break one thing and keep the rest truthful, so the intended check is the one that
// fires. "count 2, one sample" has the right size, 16 + 11 = 27, and only the count lies. "three
// bytes left" has size 16 + 11 + 3 = 30 and a matching count, but 3 bytes cannot form a sample. In
// the last row kS2 announces a 2-byte name and only 1 byte follows. A bare 16-byte header is
// refused as too small.
INSTANTIATE_TEST_SUITE_P(
    Messages, DecodeBadMessage,
    ::testing::Values(
        BadMessage{"extra byte", Cat(kOneSample, {0}),
                   "header specifies payload size 27 but payload is 28 bytes, corrupt data"},
        BadMessage{"header only", Message(16, 0, {}),
                   "payload is smaller than binary header length, not a valid message"},
        BadMessage{
            "empty", {}, "payload is smaller than binary header length, not a valid message"},
        BadMessage{"count 2, one sample", Message(27, 2, kS1),
                   "header specifies 2 observations but sample has 1, corrupt data"},
        BadMessage{"count 0, one sample", Message(27, 0, kS1),
                   "header specifies 0 observations but sample has 1, corrupt data"},
        BadMessage{"timer type after a good sample", Message(38, 2, Cat(kS1, kBadType)),
                   "invalid metric type received: t"},
        BadMessage{"high type byte", Message(27, 1, Sample(3, 0xE9, "z")),
                   "invalid metric type received: \xC3\xA9"},
        BadMessage{"three bytes left", Message(30, 1, Cat(kS1, {1, 2, 3})),
                   "incomplete sample decoded: Additional bytes remaining in payload"},
        BadMessage{"name runs past the end", Message(26, 1, Bytes(kS1.begin(), kS1.end() - 1)),
                   "incomplete sample decoded: Additional bytes remaining in payload"},
        BadMessage{"cut after a complete sample",
                   Message(38, 2, Cat(kS1, Bytes(kS2.begin(), kS2.end() - 1))),
                   "incomplete sample decoded: Additional bytes remaining in payload"}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so "extra byte"
      // becomes extra_byte. Two rows that map to the same name would clash.
      std::string n = info.param.what;
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(DecodeObservationsBin, NonFiniteSamplesAreLeftOutAndTheRestCounts) {
  // The good sample sits between the two bad ones, so skipping a sample must still move past its
  // bytes: 13 for "inf", 11 for "x", 13 for "nan". The header count is 3, so dropped samples still
  // count towards it.
  Bytes samples = Cat(Cat(Sample(std::numeric_limits<double>::infinity(), 'c', "inf"), kS1),
                      Sample(std::nan(""), 'g', "nan"));
  metric::ObservationBatch batch;
  size_t dropped = 0;
  ASSERT_FALSE(decodeObservationsBin(Message(16 + samples.size(), 3, samples), batch, &dropped));
  EXPECT_EQ(dropped, 2u);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0], Obs(9, "x", 1, 'd', 1600000000));
  EXPECT_EQ(NonFiniteDroppedText(2), "dropped 2 samples with non-finite values");
}

TEST(EncodeBinaryMessages, RoundTripsAndSplitsOnHostTimestampAndSize) {
  std::vector<metric::Observation> in;
  for (int i = 0; i < 100; ++i)
    in.push_back(Obs(7, "metric.n" + std::to_string(i), i * 0.5, 'c', 100));
  in.push_back(Obs(8, "other.host", -1, 'g', 100));
  in.push_back(Obs(8, "other.second", 2, 'd', 101));
  // A header holds one host and one timestamp, so a change in either starts a new message. The
  // limit of 512 covers the 16-byte header, which leaves 496 bytes for samples.
  auto messages = EncodeBinaryMessages(in, 512);
  ASSERT_TRUE(messages.ok()) << messages.error().message();
  metric::ObservationBatch out;
  for (const Bytes& m : messages.value()) {
    EXPECT_LE(m.size(), 512u);
    ASSERT_FALSE(decodeObservationsBin(m, out));
  }
  // The messages were decoded one after another into the same batch, so this also proves that
  // splitting keeps the input order.
  EXPECT_EQ(out, in);
  // 100 samples of 19-20 bytes need several 512-byte messages, then one per host/second.
  EXPECT_GE(messages.value().size(), 2u + 4u);
}

TEST(EncodeBinaryMessages, RefusesWhatTheDecoderWouldRefuse) {
  std::vector<metric::Observation> timer = {Obs(1, "t", 1, 't', 1)};
  EXPECT_EQ(EncodeBinaryMessages(timer).error().message(),
            "invalid metric type for a binary message: t");
  // One byte holds the name length, so 255 is the longest name that can be encoded.
  std::vector<metric::Observation> longName = {Obs(1, std::string(256, 'n'), 1, 'g', 1)};
  EXPECT_FALSE(EncodeBinaryMessages(longName).ok());
  Bytes out;
  EXPECT_EQ(AppendBinaryMessage(1, core::Ts(1), {}, out).message(), "no samples to encode");
  // Each sample takes 10 + 255 = 265 bytes, so 30 of them and the header come to 7950 + 16 = 7966.
  std::vector<metric::Observation> many(30, Obs(1, std::string(255, 'n'), 1, 'g', 1));
  EXPECT_EQ(AppendBinaryMessage(1, core::Ts(1), many, out).message(),
            "message of 7966 bytes exceeds the limit of 7735 bytes");
  // A refused message must leave the output as it was, with no partial header or samples in it.
  EXPECT_TRUE(out.empty());
}

// A stream that hands out scripted chunks, then an end of stream or an error.
class ScriptedReader final : public core::ByteReader {
 public:
  ScriptedReader(std::deque<Bytes> chunks, std::string finalError = "")
      : chunks_(std::move(chunks)), finalError_(std::move(finalError)) {}
  // One call serves bytes from the front chunk only, even if the caller has room for more, so
  // chunk borders act as short reads. What does not fit stays in front for the next call. Once the
  // chunks run out, each call gives the final error, or 0 for end of stream.
  core::Result<size_t> Read(char* buf, size_t size) override {
    ++reads;
    if (chunks_.empty()) {
      if (!finalError_.empty()) return core::Error(finalError_);
      return size_t{0};
    }
    Bytes& c = chunks_.front();
    size_t n = std::min(c.size(), size);
    std::copy_n(c.begin(), n, buf);
    c.erase(c.begin(), c.begin() + n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  int reads = 0;

 private:
  std::deque<Bytes> chunks_;
  std::string finalError_;
};

TEST(GetBinaryMsg, ReadsBackToBackMessagesAndThenEndOfStream) {
  // Both messages arrive in one chunk, so the first call must take exactly 27 bytes. If it read
  // further, the start of the second message would be lost to the next call.
  Bytes two = Cat(kOneSample, kOneSample);
  ScriptedReader conn({two});
  Bytes buf(kMaxBinaryMessage);
  for (int i = 0; i < 2; ++i) {
    core::Result<size_t> n = getBinaryMsg(conn, buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_EQ(n.value(), kOneSample.size());
    EXPECT_TRUE(std::equal(kOneSample.begin(), kOneSample.end(), buf.begin()));
  }
  EXPECT_EQ(getBinaryMsg(conn, buf).error().message(), kErrEndOfStream);
}

TEST(GetBinaryMsg, CompletesAMessageDeliveredInPieces) {
  std::deque<Bytes> pieces;
  for (uint8_t b : kOneSample) pieces.push_back({b});  // one byte per read
  ScriptedReader conn(pieces);
  Bytes buf(kMaxBinaryMessage);
  core::Result<size_t> n = getBinaryMsg(conn, buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(n.value(), 27u);
  // One read per byte: the reader is neither called again after the message is complete nor asked
  // for more than it needs.
  EXPECT_EQ(conn.reads, 27);
  metric::ObservationBatch batch;
  EXPECT_FALSE(decodeObservationsBin(std::span(buf).first(27), batch));
}

struct FramingCase {
  const char* what;
  std::deque<Bytes> chunks;
  std::string finalError;
  std::string error;
};

class FramingFails : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingFails, WithMessage) {
  ScriptedReader conn(GetParam().chunks, GetParam().finalError);
  Bytes buf(kMaxBinaryMessage);
  core::Result<size_t> n = getBinaryMsg(conn, buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), GetParam().error);
}

// What was read before the stream stopped decides the error. With nothing read, end of stream and
// read errors come through unchanged; after the first byte, both turn into a truncation text. The
// total needed is 2 until the size field is complete, then the announced size, as in 5 of 27. The
// size 0x1f40 is 8000, more than the buffer holds.
INSTANTIATE_TEST_SUITE_P(
    Streams, FramingFails,
    ::testing::Values(
        FramingCase{"size 2", {{0, 2, 1, 1}}, "", "message header read has invalid payload"},
        FramingCase{"size 0", {{0, 0}}, "", "message header read has invalid payload"},
        FramingCase{
            "size 8000", {{0x1f, 0x40, 1}}, "", "buffer is too small for message size 8000"},
        FramingCase{"end before the rest",
                    {{0, 27, 0, 1, 0}},
                    "",
                    "message truncated, read 5 bytes of 27 needed"},
        FramingCase{"error before the rest",
                    {{0, 27}},
                    "read: Connection reset by peer",
                    "message truncated, read 2 bytes of 27 needed"},
        FramingCase{"one byte then end", {{0}}, "", "message truncated, read 1 bytes of 2 needed"},
        FramingCase{"nothing", {}, "", "end of stream"},
        FramingCase{
            "read error", {}, "read: Connection reset by peer", "read: Connection reset by peer"}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// An empty buffer gives a successful 0 and leaves the stream untouched, which callers must tell
// apart from end of stream, reported as an error.
TEST(GetBinaryMsg, EmptyBufferReadsNothing) {
  ScriptedReader conn({kOneSample});
  core::Result<size_t> n = getBinaryMsg(conn, std::span<uint8_t>());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value(), 0u);
  EXPECT_EQ(conn.reads, 0);
}

// The fifth field is an optional timestamp, and the second argument fills in when it is absent.
// 4294967296 is one more than 32 bits can hold, so it is refused rather than wrapped.
TEST(ParseObservationItem, ParsesAndRefuses) {
  auto o = ParseObservationItem("12,disk.free,3.5,g,1600000000", core::Ts(5));
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o.value(), Obs(12, "disk.free", 3.5, 'g', 1600000000));
  auto d = ParseObservationItem("0,n,1,c", core::Ts(5));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Timestamp, core::Ts(5));
  for (const char* bad : {"1,n,1", "1,n,1,t", "x,n,1,c", "1,n,inf,c", "1,n,1,c,4294967296",
                          "1,n,1,c,1,extra", "-1,n,1,c"}) {
    EXPECT_FALSE(ParseObservationItem(bad, core::Ts(5)).ok()) << bad;
  }
  EXPECT_EQ(ParseObservationItem("1,n,1,x", core::Ts(5)).error().message(),
            "observation \"1,n,1,x\": type must be c, d or g");
}

// The limit counts the newline of each line: 14 bytes hold two lines of 7, while 6 cannot hold
// even one, which is an error. A line with a newline inside is refused because it would be read as
// two.
TEST(PackTextLines, FillsDatagramsWithoutSplittingLines) {
  std::vector<std::string> lines = {"aaaa 1", "bbbb 2", "cccc 3"};  // 7 bytes each with newline
  auto packed = PackTextLines(lines, 14);
  ASSERT_TRUE(packed.ok());
  EXPECT_THAT(packed.value(), ::testing::ElementsAre("aaaa 1\nbbbb 2\n", "cccc 3\n"));
  EXPECT_FALSE(PackTextLines(lines, 6).ok());
  std::vector<std::string> newline = {"a 1\nb 2"};
  EXPECT_FALSE(PackTextLines(newline, 100).ok());
}

}  // namespace
}  // namespace plx::ingest
