#include "accum/kept_batch_queue.h"

#include <algorithm>
#include <cstring>

#include "core/error.h"
#include "core/huge_pages.h"

namespace plx::accum {

namespace {

// A batch in a chunk: this header, `count` observations, then their names, `nameBytes` in
// all, padded to the next multiple of 8 bytes, where the next batch starts.
struct Header {
  uint64_t defaultHost;
  uint64_t nameBytes;
  uint32_t now;
  uint32_t count;
};

struct Record {
  uint64_t host;
  double value;
  double rate;
  uint32_t timestamp;
  uint32_t nameSize;
  uint8_t type;
};

constexpr size_t kAlign = 8;
static_assert(sizeof(Header) % kAlign == 0 && sizeof(Record) % kAlign == 0);

constexpr size_t BatchBytes(size_t count, size_t nameBytes) {
  const size_t bytes = sizeof(Header) + count * sizeof(Record) + nameBytes;
  return (bytes + kAlign - 1) & ~(kAlign - 1);
}

}  // namespace

KeptBatchQueue::~KeptBatchQueue() {
  for (const Chunk& c : chunks_) core::UnmapHugePages(c.base, c.size);
}

void KeptBatchQueue::Push(std::span<const metric::Observation> batch, uint64_t defaultHost,
                          core::Ts now) {
  size_t nameBytes = 0;
  for (const metric::Observation& o : batch) nameBytes += o.Name.size();
  const size_t need = BatchBytes(batch.size(), nameBytes);
  if (chunks_.empty() || chunks_.back().size - chunks_.back().write < need) {
    const size_t size = core::HugePagesFor(std::max(need, kChunkBytes));
    chunks_.push_back(Chunk{static_cast<char*>(core::MapHugePages(size)), size, 0, 0});
  }
  Chunk& c = chunks_.back();
  char* at = c.base + c.write;
  const Header h{defaultHost, nameBytes, now.sec, static_cast<uint32_t>(batch.size())};
  std::memcpy(at, &h, sizeof h);
  char* record = at + sizeof h;
  char* name = record + batch.size() * sizeof(Record);
  for (const metric::Observation& o : batch) {
    const Record r{o.Host, o.Value, o.Rate, o.Timestamp.sec, static_cast<uint32_t>(o.Name.size()),
                   o.Type};
    std::memcpy(record, &r, sizeof r);
    record += sizeof r;
    name = std::copy(o.Name.begin(), o.Name.end(), name);
  }
  c.write += need;
  bytes_ += need;
  ++batches_;
}

KeptBatchQueue::Taken KeptBatchQueue::Pop(metric::ObservationBatch& out) {
  if (empty()) throw core::ProgrammingError("KeptBatchQueue::Pop on an empty queue");
  // Batches never straddle chunks, so the front batch starts the front chunk's unread part.
  Chunk& c = chunks_.front();
  const char* at = c.base + c.read;
  Header h;
  std::memcpy(&h, at, sizeof h);
  out.resize(h.count);
  const char* record = at + sizeof h;
  const char* name = record + size_t{h.count} * sizeof(Record);
  for (metric::Observation& o : out) {
    Record r;
    std::memcpy(&r, record, sizeof r);
    record += sizeof r;
    o.Host = r.host;
    o.Name.assign(name, r.nameSize);
    name += r.nameSize;
    o.Value = r.value;
    o.Type = r.type;
    o.Timestamp = core::Ts(r.timestamp);
    o.Rate = r.rate;
  }
  const size_t bytes = BatchBytes(h.count, h.nameBytes);
  c.read += bytes;
  bytes_ -= bytes;
  --batches_;
  if (c.read == c.write) {
    // Every batch written to it is out: the next Push maps a chunk of its own.
    core::UnmapHugePages(c.base, c.size);
    chunks_.pop_front();
  }
  return Taken{h.defaultHost, core::Ts(h.now)};
}

}  // namespace plx::accum
