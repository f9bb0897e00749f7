// Fuzzes the binary message decoder. A message that decodes with no sample left out must
// encode back to exactly the same bytes; what decodes is finite and of a known type, and
// a refused message leaves the batch as it was.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ingest/bin_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> payload(data, size);
  plx::metric::ObservationBatch batch(1);  // something already there must survive
  size_t dropped = 0;
  plx::core::Error err = plx::ingest::decodeObservationsBin(payload, batch, &dropped);
  if (err) {
    if (batch.size() != 1) std::abort();
    return 0;
  }
  batch.erase(batch.begin());
  for (const plx::metric::Observation& o : batch) {
    if (!std::isfinite(o.Value)) std::abort();
    if (o.Type != 'c' && o.Type != 'd' && o.Type != 'g') std::abort();
  }
  if (dropped == 0) {
    std::vector<uint8_t> again;
    if (plx::ingest::AppendBinaryMessage(batch[0].Host, batch[0].Timestamp, batch, again)) {
      if (size <= plx::ingest::kMaxBinaryMessage) std::abort();
      return 0;
    }
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  }
  return 0;
}
