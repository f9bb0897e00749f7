// Feeds arbitrary bytes to the state-file loader behind Aggregator::Load, both as they
// are (a damaged file) and wrapped in a valid gzip member (a damaged record). Loading
// must never crash, and a state that loads must save and load again unchanged in size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "accum/state_codec.h"
#include "compress/gzip_stream.h"
#include "core/byte_stream.h"

namespace {

// The seeds in fuzz/corpus/accum hold LastFlush values a minute before this second.
constexpr uint32_t kNow = 1700000000;
constexpr uint32_t kMaxAge = 720;

void LoadAndCheck(std::string_view bytes) {
  plx::accum::PersistedState state;
  plx::core::BytesReader in(bytes);
  if (!plx::accum::LoadState(in, plx::core::Ts(kNow), kMaxAge, state).ok()) return;

  std::string saved;
  plx::core::StringWriter out(&saved);
  if (!plx::accum::WriteState(state, out).ok()) __builtin_trap();
  plx::accum::PersistedState again;
  plx::core::BytesReader back(saved);
  if (!plx::accum::LoadState(back, plx::core::Ts(kNow), kMaxAge, again).ok()) __builtin_trap();
  if (again.keys.size() != state.keys.size() || again.lastFlush != state.lastFlush ||
      again.seenDelayed != state.seenDelayed) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  LoadAndCheck(bytes);

  std::string wrapped;
  plx::core::StringWriter sink(&wrapped);
  plx::compress::GzipWriter gz(&sink);
  gz.write(bytes.data(), bytes.size());
  if (!gz.Finish().ok()) __builtin_trap();
  LoadAndCheck(wrapped);
  return 0;
}
