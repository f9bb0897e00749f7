// Fuzzes the text-line decoder and the datagram splitter. A decoded observation must
// satisfy what the rest of the pipeline relies on: a legal name, a finite value, a known
// type, no time stamp of its own. The one-pass decoding of the common line shape must
// agree with the general decoder, bit for bit and error text for error text, on the whole
// input as one line and on every line of it as a datagram; the short-decimal scan must
// agree with the full conversion. A datagram decoded into storage left over from the
// previous input must come out exactly as one decoded into fresh storage.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ingest/batch_builder.h"
#include "ingest/numbers.h"
#include "ingest/proto_line.h"
#include "metric/telemetry.h"

namespace {

using plx::core::Result;
using plx::metric::Observation;

// Storage reused from one input to the next, as a listener reuses recycled batches.
plx::ingest::BatchBuilder reused;

bool SameObservation(const Observation& a, const Observation& b) {
  return a == b && std::bit_cast<uint64_t>(a.Value) == std::bit_cast<uint64_t>(b.Value);
}

void CheckSameDecode(const Result<Observation>& got, const Result<Observation>& want) {
  if (got.ok() != want.ok()) std::abort();
  if (!want.ok()) {
    if (got.error().message() != want.error().message()) std::abort();
    return;
  }
  if (!SameObservation(got.value(), want.value())) std::abort();
}

void CheckObservation(const Result<Observation>& r) {
  if (r.ok()) {
    const Observation& o = r.value();
    if (!plx::metric::ValidMetricName(o.Name)) std::abort();
    if (!std::isfinite(o.Value)) std::abort();
    if (o.Type != 'c' && o.Type != 'd' && o.Type != 'g' && o.Type != 't') std::abort();
    if (o.Timestamp.sec != 0 || o.Rate != 0) std::abort();
  } else if (r.error().message().empty()) {
    std::abort();
  }
}

// The scan takes a prefix of the input; over exactly that prefix the full conversion
// must accept the same number with the same bits.
void CheckShortDecimal(std::string_view input) {
  double got = 0;
  const char* begin = input.data();
  const char* stop = plx::ingest::ScanShortDecimal(begin, begin + input.size(), got);
  if (stop == nullptr) return;
  double want = 0;
  auto [ptr, ec] = std::from_chars(begin, stop, want);
  if (ec != std::errc() || ptr != stop) std::abort();
  if (std::bit_cast<uint64_t>(got) != std::bit_cast<uint64_t>(want)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Result<Observation> r = plx::ingest::DecodeProtoLine(input);
  CheckObservation(r);
  CheckSameDecode(r, plx::ingest::DecodeProtoLineGeneral(input));
  CheckShortDecimal(input);

  std::vector<std::string> errors;
  plx::metric::ObservationBatch batch;
  plx::ingest::DecodeTextDatagram(input, plx::core::Ts(7), batch, [&](const plx::core::Error& e) {
    errors.push_back(e.message());
  });
  for (const Observation& o : batch) {
    if (o.Timestamp.sec != 7 || !std::isfinite(o.Value)) std::abort();
  }
  // The same datagram, line by line through the general decoder.
  size_t next = 0;
  size_t errorIndex = 0;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    Result<Observation> want = plx::ingest::DecodeProtoLineGeneral(line);
    if (!want.ok()) {
      if (errorIndex >= errors.size() || errors[errorIndex++] != want.error().message()) {
        std::abort();
      }
      continue;
    }
    want.value().Timestamp = plx::core::Ts(7);
    if (next >= batch.size() || !SameObservation(batch[next++], want.value())) std::abort();
  }
  if (next != batch.size() || errorIndex != errors.size()) std::abort();

  reused.Start();
  plx::ingest::DecodeTextDatagram(input, plx::core::Ts(7), reused, [](const plx::core::Error&) {});
  plx::metric::ObservationBatch again = reused.Finish();
  if (again != batch) std::abort();
  reused = plx::ingest::BatchBuilder(std::move(again));
  return 0;
}
