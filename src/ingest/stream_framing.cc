/*
 * Reads one length-prefixed message from a byte stream into the caller's buffer, size field
 * included. getBinaryMsg fills the two-byte field, checks the size against the buffer, then
 * fetches the rest; ReadFull joins short reads for both steps. Each call must start at a message
 * boundary.
 */
#include "ingest/stream_framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace plx::ingest {

namespace {

constexpr size_t kSizeFieldBytes = 2;

struct FillResult {
  size_t got = 0;
  core::Error err;  // kErrEndOfStream when the peer ended the stream first
};

// Reads until `buf` is full, the stream ends or a read fails.
FillResult ReadFull(core::ByteReader& conn, std::span<uint8_t> buf) {
  FillResult r;
  while (r.got < buf.size()) {
    core::Result<size_t> n =
        conn.Read(reinterpret_cast<char*>(buf.data()) + r.got, buf.size() - r.got);
    if (!n.ok()) {
      r.err = n.error();
      return r;
    }
    if (n.value() == 0) {
      r.err = core::Error(kErrEndOfStream);
      return r;
    }
    r.got += n.value();
  }
  return r;
}

core::Error Truncated(size_t got, size_t needed) {
  return core::Error(fmt::format("message truncated, read {} bytes of {} needed", got, needed));
}

}  // namespace

core::Result<size_t> getBinaryMsg(core::ByteReader& conn, std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  if (buffer.size() < kSizeFieldBytes) {
    throw core::ProgrammingError("message buffer shorter than the size field");
  }
  FillResult head = ReadFull(conn, buffer.first(kSizeFieldBytes));
  if (head.err) {
    // A stream that ends between messages keeps its own error, so the caller can tell it from a
    // message cut short.
    if (head.got == 0) return head.err;
    return Truncated(head.got, kSizeFieldBytes);
  }
  // The size is big-endian and counts its own two bytes: 0x01 0x04 means 260, leaving 258 to read.
  const size_t size = (size_t{buffer[0]} << 8) | buffer[1];
  if (size < 3) return core::Error("message header read has invalid payload");
  if (buffer.size() < size) {
    return core::Error(fmt::format("buffer is too small for message size {}", size));
  }
  FillResult body = ReadFull(conn, buffer.subspan(kSizeFieldBytes, size - kSizeFieldBytes));
  if (kSizeFieldBytes + body.got != size) return Truncated(kSizeFieldBytes + body.got, size);
  return size;
}

}  // namespace plx::ingest
