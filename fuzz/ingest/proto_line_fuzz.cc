// Fuzzes the text-line decoder and the datagram splitter. A decoded observation must
// satisfy what the rest of the pipeline relies on: a legal name, a finite value, a known
// type, no time stamp of its own. A datagram decoded into storage left over from the
// previous input must come out exactly as one decoded into fresh storage.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/telemetry.h"
#include "ingest/batch_builder.h"
#include "ingest/proto_line.h"

namespace {
// Storage reused from one input to the next, as a listener reuses recycled batches.
plx::ingest::BatchBuilder reused;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  plx::core::Result<plx::core::Observation> r = plx::ingest::DecodeProtoLine(input);
  if (r.ok()) {
    const plx::core::Observation& o = r.value();
    if (!plx::core::ValidMetricName(o.Name)) std::abort();
    if (!std::isfinite(o.Value)) std::abort();
    if (o.Type != 'c' && o.Type != 'd' && o.Type != 'g' && o.Type != 't') std::abort();
    if (o.Timestamp.sec != 0 || o.Rate != 0) std::abort();
  } else if (r.error().message().empty()) {
    std::abort();
  }
  plx::core::ObservationBatch batch;
  plx::ingest::DecodeTextDatagram(input, plx::core::Ts(7), batch, [](const plx::core::Error&) {});
  for (const plx::core::Observation& o : batch) {
    if (o.Timestamp.sec != 7 || !std::isfinite(o.Value)) std::abort();
  }
  reused.Start();
  plx::ingest::DecodeTextDatagram(input, plx::core::Ts(7), reused, [](const plx::core::Error&) {});
  plx::core::ObservationBatch again = reused.Finish();
  if (again != batch) std::abort();
  reused = plx::ingest::BatchBuilder(std::move(again));
  return 0;
}
