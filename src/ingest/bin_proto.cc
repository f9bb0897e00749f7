/*
 * Converts observation batches to and from the binary wire message. Decoding walks the payload
 * once and appends to the caller's batch behind a remembered start size, so a failure found midway
 * can cut the batch back. Encoding takes two stages: EncodeBinaryMessages picks runs of samples
 * that share host and timestamp and fit the limit, and AppendBinaryMessage checks a whole run
 * before it writes the first byte. Both directions accept the same type bytes and use big-endian
 * numbers.
 */
#include "ingest/bin_proto.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "ingest/batch_reserve.h"

namespace plx::ingest {

namespace {

uint16_t Load16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
// Each of the upper bytes is widened before its shift: promoted to a signed int instead, a first
// byte of 0x80 or more would be shifted into the sign bit.
uint32_t Load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t Load64(const uint8_t* p) {
  return (uint64_t{Load32(p)} << 32) | Load32(p + 4);
}

// Writes the low `bytes` bytes of v, highest first, and silently drops anything above them, so
// callers must bound v beforehand. Storing 258 in 2 bytes shifts by 8, then 0, and appends 1 and
// 2.
void Store(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(v >> shift));
  }
}

bool IsBinaryType(uint8_t t) {
  return t == metric::kTypeCounter || t == metric::kTypeDerivative || t == metric::kTypeGauge;
}

// The byte as the character of the same code point (bytes from 0x80 up become two-byte
// UTF-8), so that a log line stays valid text.
std::string ByteAsChar(uint8_t b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes 0xC3
  // 0xA9.
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

size_t SampleSize(const metric::Observation& o) {
  return kBinarySampleFixedSize + o.Name.size();
}

}  // namespace

core::Error decodeObservationsBin(std::span<const uint8_t> payload, metric::ObservationBatch& out,
                                  size_t* nonFiniteDropped) {
  const size_t len = payload.size();
  // A bare header is refused too, so a valid message holds at least one sample. Past this check
  // the header loads stay in bounds and len - kBinaryHeaderSize cannot wrap.
  if (len <= kBinaryHeaderSize) {
    return core::Error("payload is smaller than binary header length, not a valid message");
  }
  const uint8_t* p = payload.data();
  const size_t size = Load16(p);
  if (size != len) {
    return core::Error(fmt::format(
        "header specifies payload size {} but payload is {} bytes, corrupt data", size, len));
  }
  const size_t count = Load16(p + 2);
  const uint64_t host = Load64(p + 4);
  const core::Ts ts(Load32(p + 12));

  // The batch may already hold earlier observations; every error after this point resizes back to
  // `start`, which removes this message's samples and no others.
  const size_t start = out.size();
  // The count field is untrusted: reserve no more than the payload could hold.
  ReserveMore(out, std::min(count, (len - kBinaryHeaderSize) / kBinarySampleFixedSize));
  size_t off = kBinaryHeaderSize;
  size_t decoded = 0;
  size_t nonFinite = 0;
  // `off` never passes `len`, because a sample is consumed only after its full length was checked;
  // the unsigned subtraction therefore cannot wrap.
  while (len - off >= kBinarySampleFixedSize) {
    const size_t nameLen = p[off + 9];
    // A name running past the end leaves `off` short of `len`, which the check after the loop
    // reports.
    if (len - off < kBinarySampleFixedSize + nameLen) break;
    const uint8_t type = p[off + 8];
    if (!IsBinaryType(type)) {
      out.resize(start);
      return core::Error("invalid metric type received: " + ByteAsChar(type));
    }
    const double value = std::bit_cast<double>(Load64(p + off));
    // Counted before the finite test, since the header counts every sample sent. With three
    // samples, one of them NaN, `decoded` is 3 and matches the header while two are appended.
    ++decoded;
    if (std::isfinite(value)) {
      metric::Observation& o = out.emplace_back();
      o.Host = host;
      o.Name.assign(reinterpret_cast<const char*>(p + off + kBinarySampleFixedSize), nameLen);
      o.Value = value;
      o.Type = type;
      o.Timestamp = ts;
    } else {
      ++nonFinite;
    }
    off += kBinarySampleFixedSize + nameLen;
  }
  // Samples must end exactly at the last byte. In a 30-byte payload, one sample with a 3-byte name
  // ends at 16 + 13 = 29, and the byte left over fails the message.
  if (off != len) {
    out.resize(start);
    return core::Error("incomplete sample decoded: Additional bytes remaining in payload");
  }
  if (decoded != count) {
    out.resize(start);
    return core::Error(fmt::format(
        "header specifies {} observations but sample has {}, corrupt data", count, decoded));
  }
  // Written on success alone; after an error the caller's variable keeps its old value.
  if (nonFiniteDropped) *nonFiniteDropped = nonFinite;
  return {};
}

void MoveTimestamps(metric::ObservationBatch& out, size_t from, uint32_t seconds) {
  if (seconds == 0) return;
  for (size_t i = from; i < out.size(); ++i) {
    uint32_t& sec = out[i].Timestamp.sec;
    // The test subtracts instead of adding, so it cannot wrap itself: a stamp 5 below the maximum
    // moved by 10 stops at the maximum.
    sec = seconds > UINT32_MAX - sec ? UINT32_MAX : sec + seconds;
  }
}

std::string NonFiniteDroppedText(size_t dropped) {
  return fmt::format("dropped {} samples with non-finite values", dropped);
}

core::Error AppendBinaryMessage(uint64_t host, core::Ts ts,
                                std::span<const metric::Observation> samples,
                                std::vector<uint8_t>& out) {
  if (samples.empty()) return core::Error("no samples to encode");
  size_t size = kBinaryHeaderSize;
  for (const metric::Observation& o : samples) {
    if (!IsBinaryType(o.Type)) {
      return core::Error("invalid metric type for a binary message: " + ByteAsChar(o.Type));
    }
    if (o.Name.size() > kMaxBinaryNameLength) {
      return core::Error("metric name longer than 255 bytes: " + o.Name);
    }
    size += SampleSize(o);
  }
  // This limit also keeps the two-byte header fields from being cut: the size is at most 7735, and
  // at 10 bytes or more per sample the count is at most 771.
  if (size > kMaxBinaryMessage) {
    return core::Error(
        fmt::format("message of {} bytes exceeds the limit of {} bytes", size, kMaxBinaryMessage));
  }
  out.reserve(out.size() + size);
  Store(out, size, 2);
  Store(out, samples.size(), 2);
  Store(out, host, 8);
  Store(out, ts.sec, 4);
  for (const metric::Observation& o : samples) {
    Store(out, std::bit_cast<uint64_t>(o.Value), 8);
    out.push_back(o.Type);
    out.push_back(static_cast<uint8_t>(o.Name.size()));
    out.insert(out.end(), o.Name.begin(), o.Name.end());
  }
  return {};
}

core::Result<std::vector<std::vector<uint8_t>>> EncodeBinaryMessages(
    std::span<const metric::Observation> observations, size_t maxMessage) {
  // A caller can lower the limit but not raise it above what AppendBinaryMessage accepts.
  maxMessage = std::min(maxMessage, kMaxBinaryMessage);
  std::vector<std::vector<uint8_t>> messages;
  size_t first = 0;
  while (first < observations.size()) {
    const metric::Observation& head = observations[first];
    size_t size = kBinaryHeaderSize + SampleSize(head);
    // Checking the first sample alone ensures that each run holds at least one, so the outer loop
    // advances.
    if (size > maxMessage) {
      return core::Error(
          fmt::format("sample {} does not fit in a message of {} bytes", head.Name, maxMessage));
    }
    size_t last = first + 1;
    // Extends the run greedily, keeping sample order. With a limit of 50 and three 5-byte names,
    // the size goes 31, 46, and the third sample would make 61, so it starts the next message.
    while (last < observations.size()) {
      const metric::Observation& o = observations[last];
      if (o.Host != head.Host || o.Timestamp != head.Timestamp) break;
      if (size + SampleSize(o) > maxMessage) break;
      size += SampleSize(o);
      ++last;
    }
    std::vector<uint8_t>& msg = messages.emplace_back();
    if (core::Error err = AppendBinaryMessage(head.Host, head.Timestamp,
                                              observations.subspan(first, last - first), msg)) {
      return err;
    }
    first = last;
  }
  return messages;
}

}  // namespace plx::ingest
