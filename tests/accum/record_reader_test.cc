#include "accum/record_reader.h"

#include <gtest/gtest.h>

#include <msgpack.hpp>
#include <string>

#include "core/byte_stream.h"

namespace plx::accum {
namespace {

const msgpack::unpack_limit kLimit(1000, 100, 1000, 1000, 1000, 4);
constexpr size_t kMaxValueBytes = 4096;

// Hands out one byte per call, so every value spans many refills.
class OneByteReader final : public core::ByteReader {
 public:
  explicit OneByteReader(std::string_view data) : inner_(data) {}
  core::Result<size_t> Read(char* buf, size_t) override { return inner_.Read(buf, 1); }

 private:
  core::BytesReader inner_;
};

TEST(RecordReader, WalksOuterMapsAndReadsInnerValues) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(buf);
  pk.pack_map(70000);  // a map 32 header; its entries are not all there
  pk.pack(std::string(300, 'n'));
  pk.pack(std::vector<int>{1, 2, 3});
  pk.pack_map(3);
  pk.pack("x");
  const std::string bytes(buf.data(), buf.size());

  for (bool trickle : {false, true}) {
    core::BytesReader whole(bytes);
    OneByteReader slow(bytes);
    RecordReader rr(trickle ? static_cast<core::ByteReader*>(&slow) : &whole, kLimit,
                    kMaxValueBytes);
    EXPECT_EQ(rr.ReadMapHeader().value(), 70000u);
    auto name = rr.ReadObject();
    ASSERT_TRUE(name.ok());
    EXPECT_EQ(name.value().as<std::string>(), std::string(300, 'n'));
    auto list = rr.ReadObject();
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(list.value().as<std::vector<int>>(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rr.ReadMapHeader().value(), 3u);
    EXPECT_EQ(rr.ReadObject().value().as<std::string>(), "x");
    EXPECT_EQ(rr.ReadObject().error().message(), "state record is truncated");
  }
}

TEST(RecordReader, UntrustedLengthsAndBytes) {
  struct Case {
    std::string bytes;
    bool header;  // read a map header instead of a value
    std::string error;
  } cases[] = {
      // A count larger than the bytes that follow is not allocated; one over the limit
      // is refused although its elements are all there.
      {std::string("\xdd\x00\x01\x00\x00", 5), false, "state record is truncated"},
      {std::string("\xdc\x03\xe9", 3) + std::string(1001, '\xc0'), false,
       "state record exceeds the size limits"},
      {std::string("\xdc\x03\xe8", 3) + std::string(999, '\xc0'), false,
       "state record is truncated"},
      // A text claiming 4 GiB is refused once more than the value limit has been read.
      {std::string("\xdb\xff\xff\xff\xff", 5) + std::string(10000, 'a'), false,
       "state record exceeds the size limits"},
      {std::string("\xdb\x00\x00\x03\xe9", 5) + std::string(1001, 'a'), false,
       "state record exceeds the size limits"},
      {std::string("\x91\x91\x91\x91\x91\x91\x01", 7), false,
       "state record exceeds the size limits"},
      {"\xc1", false, "state record is malformed"},
      {std::string("\x92\x01", 2), false, "state record is truncated"},
      {"", false, "state record is truncated"},
      {"", true, "state record is truncated"},
      {std::string("\xde\x01", 2), true, "state record is truncated"},
      {"\x91", true, "state record: expected a map"},
  };
  for (const Case& c : cases) {
    core::BytesReader in(c.bytes);
    RecordReader rr(&in, kLimit, kMaxValueBytes);
    core::Error err = c.header ? rr.ReadMapHeader().error() : rr.ReadObject().error();
    EXPECT_EQ(err.message(), c.error) << c.error;
  }
}

}  // namespace
}  // namespace plx::accum
