/*
 * Encodes integers as base-128 varints, alone or packed into one length-delimited field.
 */
#include "prof/proto_writer.h"

namespace plx::prof {

void ProtoWriter::Varint(std::string& out, uint64_t v) {
  // Low seven bits go first, with the top bit marking that more follow: 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void ProtoWriter::PackedInt64(int field, std::span<const int64_t> vs) {
  if (vs.empty()) return;
  std::string body;
  // The cast keeps the two's-complement bits, so a negative value takes ten bytes.
  for (int64_t v : vs) Varint(body, static_cast<uint64_t>(v));
  Bytes(field, body);
}

void ProtoWriter::PackedUint64(int field, std::span<const uint64_t> vs) {
  if (vs.empty()) return;
  std::string body;
  for (uint64_t v : vs) Varint(body, v);
  Bytes(field, body);
}

}  // namespace plx::prof
