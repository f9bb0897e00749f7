// Arbitrary bytes as payload JSON: must never crash or read out of bounds, and what is
// accepted must round-trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "payload/json_reader.h"
#include "roundtrip_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r =
      plx::payload::ParsePayloadJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.ok()) plx::payload::CheckRoundTrip(r.value());
  return 0;
}
