// Arbitrary bytes as a compressed payload: must never crash, hang or over-allocate, and
// what is accepted must round-trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "payload/series_codec.h"
#include "roundtrip_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r =
      plx::payload::UncompressSeries(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok()) plx::payload::CheckRoundTrip(r.value());
  return 0;
}
