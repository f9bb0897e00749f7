#include "ingest/stream_framing.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace plx::ingest {

namespace {

constexpr size_t kSizeFieldBytes = 2;

struct FillResult {
  size_t got = 0;
  core::Error err;  // kErrEndOfStream when the peer ended the stream first
};

// Reads until `buf` is full, the stream ends or a read fails.
FillResult ReadFull(StreamReader& conn, std::span<uint8_t> buf) {
  FillResult r;
  while (r.got < buf.size()) {
    core::Result<size_t> n = conn.Read(buf.subspan(r.got));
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

core::Result<size_t> FdStreamReader::Read(std::span<uint8_t> buf) {
  while (true) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return core::Error(std::string("read: ") + std::strerror(errno));
  }
}

core::Result<size_t> getBinaryMsg(StreamReader& conn, std::span<uint8_t> buffer) {
  if (buffer.empty()) return size_t{0};
  if (buffer.size() < kSizeFieldBytes) {
    throw core::ProgrammingError("message buffer shorter than the size field");
  }
  FillResult head = ReadFull(conn, buffer.first(kSizeFieldBytes));
  if (head.err) {
    if (head.got == 0) return head.err;
    return Truncated(head.got, kSizeFieldBytes);
  }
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
