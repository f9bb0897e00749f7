#include "accum/record_reader.h"

#include <algorithm>
#include <cstdint>

namespace plx::accum {

namespace {

// Read granularity from the underlying core::ByteReader.
constexpr size_t kReadChunk = 64 * 1024;
// Largest header of a map: one type byte and a 32-bit count.
constexpr size_t kMaxMapHeader = 5;

const core::Error& Truncated() {
  static const core::Error kErr("state record is truncated");
  return kErr;
}

core::Error Oversized() {
  return core::Error("state record exceeds the size limits");
}

uint32_t BigEndian(const char* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

core::Error RecordReader::Fill(size_t want) {
  if (Available() >= want || ended_) return {};
  // Only the unread bytes move to the front, and only when more are needed.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  while (Available() < want && !ended_) {
    size_t old = buf_.size();
    buf_.resize(old + std::max(kReadChunk, want - Available()));
    core::Result<size_t> got = in_->Read(buf_.data() + old, buf_.size() - old);
    buf_.resize(old + (got.ok() ? got.value() : 0));
    if (!got.ok()) return got.error();
    if (got.value() == 0) ended_ = true;
  }
  return {};
}

core::Result<uint32_t> RecordReader::ReadMapHeader() {
  if (core::Error err = Fill(kMaxMapHeader); !err.ok()) return err;
  if (Available() == 0) return Truncated();
  const char* p = buf_.data() + pos_;
  auto type = static_cast<unsigned char>(p[0]);
  size_t width;
  if (type >= 0x80 && type <= 0x8f) {  // fixmap
    pos_ += 1;
    return uint32_t{type & 0x0fu};
  } else if (type == 0xde) {  // map 16
    width = 2;
  } else if (type == 0xdf) {  // map 32
    width = 4;
  } else {
    return core::Error("state record: expected a map");
  }
  if (Available() < 1 + width) return Truncated();
  pos_ += 1 + width;
  return BigEndian(p + 1, width);
}

core::Result<msgpack::object> RecordReader::ReadObject() {
  size_t want = 1;
  for (;;) {
    zone_.clear();
    if (core::Error err = Fill(want); !err.ok()) return err;
    // Every element takes at least one byte, so no count may exceed the bytes at hand:
    // the parser allocates a count's elements before it reads them.
    const size_t avail = Available();
    const bool arraysNarrowed = avail < limit_.array();
    const bool mapsNarrowed = avail < limit_.map();
    const msgpack::unpack_limit limit(std::min(limit_.array(), avail),
                                      std::min(limit_.map(), avail), limit_.str(), limit_.bin(),
                                      limit_.ext(), limit_.depth());
    size_t off = 0;
    bool referenced = false;
    try {
      // Without a reference function every string is copied into the zone, so the
      // object stays valid when the buffer moves.
      msgpack::object obj = msgpack::unpack(zone_, buf_.data() + pos_, Available(), off, referenced,
                                            nullptr, nullptr, limit);
      if (off > 0) {
        pos_ += off;
        return obj;
      }
    } catch (const msgpack::insufficient_bytes&) {
      // More bytes are needed: read on below and parse the value again from its start.
    } catch (const msgpack::array_size_overflow&) {
      // Over the narrowed limit only, more bytes may still bring the elements.
      if (!arraysNarrowed) return Oversized();
    } catch (const msgpack::map_size_overflow&) {
      if (!mapsNarrowed) return Oversized();
    } catch (const msgpack::size_overflow&) {
      return Oversized();
    } catch (const msgpack::unpack_error&) {
      return core::Error("state record is malformed");
    }
    if (ended_) return Truncated();
    if (Available() >= maxValueBytes_) return Oversized();
    // Doubling what is asked for keeps the re-parsing of a long value linear overall.
    want = std::max(Available() * 2, Available() + kReadChunk);
  }
}

core::Error RecordReader::SkipToEnd() {
  buf_.clear();
  pos_ = 0;
  while (!ended_) {
    if (core::Error err = Fill(kReadChunk); !err.ok()) return err;
    buf_.clear();
  }
  return {};
}

}  // namespace plx::accum
