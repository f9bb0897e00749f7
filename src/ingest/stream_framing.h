// getBinaryMsg: reads one binary message from a byte stream, delimited by the message's
// own size field (its first two bytes, big-endian).
//
// Partial reads are completed: a stream may deliver a message in pieces, so the framing
// reads until the size field and then the whole message are in, and reports a truncated
// message only when the stream ends (or fails) first. The reader (a connected socket is
// read through core::FdReader) is used by one thread; getBinaryMsg keeps no state
// between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/byte_stream.h"
#include "core/error.h"

namespace plx::ingest {

// The error of a stream whose peer has ended it.
inline constexpr const char* kErrEndOfStream = "end of stream";

// Reads one message into the start of `buffer` and returns its length; 0 (no error) for
// an empty buffer. A buffer of one byte is a programming error. Errors: the reader's error or
// kErrEndOfStream before a message starts; "message header read has invalid payload" (size below
// 3); "buffer is too small for message size N"; "message truncated, read N bytes of M needed".
core::Result<size_t> getBinaryMsg(core::ByteReader& conn, std::span<uint8_t> buffer);

}  // namespace plx::ingest
