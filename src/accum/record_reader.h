// RecordReader: reads a MessagePack stream piece by piece from a core::ByteReader, so that a large
// record (a table of a million entries) is never held in memory as one object tree. The
// caller walks the outer maps itself (ReadMapHeader) and takes each inner value as one
// complete object (ReadObject), which lives in the reader's zone until the next call.
//
// Lengths in the stream are untrusted: every object is read within `limit` (element
// counts, string sizes, nesting) and within `maxValueBytes` of encoded size, so that
// neither a hostile count nor a hostile length makes the reader allocate without bound.
// Errors: "state record is truncated", "state record is malformed", "state record
// exceeds the size limits", "state record: expected a map", or the core::ByteReader's error.
// The core::ByteReader is not owned and must outlive this object. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <msgpack.hpp>

#include "core/byte_stream.h"
#include "core/error.h"

namespace plx::accum {

class RecordReader {
 public:
  RecordReader(core::ByteReader* in, const msgpack::unpack_limit& limit, size_t maxValueBytes)
      : in_(in), limit_(limit), maxValueBytes_(maxValueBytes) {}

  // The element count of the map that comes next.
  core::Result<uint32_t> ReadMapHeader();
  // The next complete value; valid until the next call on this reader.
  core::Result<msgpack::object> ReadObject();
  // Reads and discards whatever follows, up to the end of the input.
  core::Error SkipToEnd();

  // For callers that decode the forms they expect most straight from the bytes and leave
  // anything else to ReadObject: the unread bytes at hand, at least `want` of them unless
  // the input ends first (fewer, possibly none, then). Valid until the next call.
  core::Result<std::string_view> Peek(size_t want) {
    // Called for every value of a large record: the common case, bytes at hand, stays
    // in line.
    if (Available() < want && !ended_) {
      if (core::Error err = Fill(want); !err.ok()) return err;
    }
    return std::string_view(buf_.data() + pos_, Available());
  }
  // Consumes the first n bytes of what Peek returned.
  void Skip(size_t n) { pos_ += n; }

 private:
  // Makes at least `want` unread bytes available unless the input ends first.
  core::Error Fill(size_t want);
  size_t Available() const { return buf_.size() - pos_; }

  core::ByteReader* in_;
  msgpack::unpack_limit limit_;
  size_t maxValueBytes_;
  msgpack::zone zone_;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace plx::accum
