// The wire encoding of the few protocol-buffer messages the profile format needs: varints,
// length-delimited fields (strings, nested messages) and packed repeated integers. Written
// by hand so that the product needs no code generator or protocol-buffer runtime for about
// six small messages. Plain value; one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace plx::prof {

class ProtoWriter {
 public:
  // Fields equal to zero are left out, as the encoding's defaults allow.
  void Int64(int field, int64_t v) {
    if (v != 0) Tagged(field, kVarint, static_cast<uint64_t>(v));
  }
  void Uint64(int field, uint64_t v) {
    if (v != 0) Tagged(field, kVarint, v);
  }
  void Bool(int field, bool v) {
    if (v) Tagged(field, kVarint, 1);
  }
  // Always written: an empty string in a repeated field still counts as an element.
  void Bytes(int field, std::string_view b) {
    Tagged(field, kLengthDelimited, b.size());
    out_.append(b);
  }
  // A nested message, already encoded by another writer.
  void Message(int field, const ProtoWriter& m) { Bytes(field, m.out_); }
  void PackedInt64(int field, std::span<const int64_t> vs);
  void PackedUint64(int field, std::span<const uint64_t> vs);

  const std::string& data() const { return out_; }
  std::string Take() { return std::move(out_); }
  void Clear() { out_.clear(); }

 private:
  static constexpr int kVarint = 0;
  static constexpr int kLengthDelimited = 2;
  static void Varint(std::string& out, uint64_t v);
  void Tagged(int field, int wireType, uint64_t v) {
    Varint(out_, (static_cast<uint64_t>(field) << 3) | static_cast<uint64_t>(wireType));
    Varint(out_, v);
  }

  std::string out_;
};

}  // namespace plx::prof
