#include "core/ts.h"

#include <openssl/evp.h>

#include "core/clock.h"
#include "core/error.h"

namespace plx::core {

namespace {
void RequirePositive(uint32_t d) {
  if (d == 0) throw ProgrammingError("time step must be positive");
}
}  // namespace

// On the process clock, so that a test build running a faster clock stamps observations
// in the same minutes its accumulator cuts.
Ts Ts::Now() {
  return FromTime(SystemClock().Now());
}

Ts Ts::FromTime(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return Ts(static_cast<uint32_t>(secs));
}

std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(sec));
}

Ts Ts::Floor(uint32_t d) const {
  RequirePositive(d);
  return Ts(sec - sec % d);
}

Ts Ts::Ceil(uint32_t d) const {
  RequirePositive(d);
  if (sec % d == 0) return *this;
  return Ts(Floor(d).sec + d);
}

Ts Ts::RandomlyWithin(uint32_t d, std::initializer_list<uint32_t> seeds) const {
  return Floor(d).RandomlyWithinNext(d, seeds);
}

Ts Ts::RandomlyWithinNext(uint32_t d, std::initializer_list<uint32_t> seeds) const {
  RequirePositive(d);
  uint32_t k = sec;
  if (seeds.size() > 0) k += *seeds.begin();
  const unsigned char in[4] = {static_cast<unsigned char>(k >> 24),
                               static_cast<unsigned char>(k >> 16),
                               static_cast<unsigned char>(k >> 8), static_cast<unsigned char>(k)};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // MD5 here only spreads work over a period; it protects nothing.
  EVP_Digest(in, sizeof in, digest, &len, EVP_md5(), nullptr);
  uint32_t r = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
               (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  return Ts(sec + r % d);
}

}  // namespace plx::core
