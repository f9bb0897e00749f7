// Fuzzes the stream framing with the input cut into pieces: the first byte chooses the
// piece sizes. Whatever the pieces, the framed messages must be exactly the stream's
// bytes in order, each within the buffer, and then the stream must end with an error.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ingest/bin_proto.h"
#include "ingest/stream_framing.h"

namespace {

class PiecewiseReader final : public plx::core::ByteReader {
 public:
  PiecewiseReader(const uint8_t* data, size_t size, uint8_t seed)
      : data_(data), size_(size), seed_(seed) {}
  plx::core::Result<size_t> Read(char* buf, size_t size) override {
    if (pos_ == size_) return size_t{0};
    // Piece sizes from 1 to 16 bytes, or everything asked for, following the seed.
    size_t piece = (seed_ & 0x80) ? size : 1 + ((seed_ + reads_ * 7) & 0x0f);
    ++reads_;
    size_t n = std::min({piece, size, size_ - pos_});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return n;
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  uint8_t seed_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  PiecewiseReader conn(data + 1, size - 1, data[0]);
  std::vector<uint8_t> buffer(plx::ingest::kMaxBinaryMessage);
  size_t consumed = 0;
  while (true) {
    plx::core::Result<size_t> n = plx::ingest::getBinaryMsg(conn, buffer);
    if (!n.ok()) break;
    const size_t len = n.value();
    if (len < 3 || len > buffer.size()) std::abort();
    if (std::memcmp(buffer.data(), data + 1 + consumed, len) != 0) std::abort();
    consumed += len;
    if (conn.pos() != consumed) std::abort();
    plx::metric::ObservationBatch batch;
    plx::ingest::decodeObservationsBin(std::span(buffer).first(len), batch);
  }
  return 0;
}
