// Arbitrary bytes read as an ObservationVector, a Counter and a Deriver. A read either
// fails and leaves the value as it was, or succeeds, and then writing the value and
// reading it back gives the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "metric/telemetry.h"

namespace {

using plx::core::Ts;
using plx::metric::Counter;
using plx::metric::Deriver;
using plx::metric::ObservationVector;

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void ReadAs(std::string_view bytes, const T& start) {
  T v = start;
  const std::string before = v.MarshalBinary();
  if (v.UnmarshalBinary(bytes)) {
    Check(v.MarshalBinary() == before);  // unchanged on error
    return;
  }
  const std::string once = v.MarshalBinary();
  T again = start;
  Check(again.UnmarshalBinary(once).ok());
  Check(again.MarshalBinary() == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ObservationVector vec(42, "start.value", 'g');
  vec.AddDataPoint(1, plx::core::Ts(10));
  ReadAs(bytes, vec);
  ReadAs(bytes, Counter(3, Deriver{1, plx::core::Ts(2)}));
  ReadAs(bytes, Deriver{4, plx::core::Ts(5)});
  return 0;
}
