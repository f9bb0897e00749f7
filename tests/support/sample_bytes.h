// Test data for compressors: record-like text with both repeats and literals, and bytes
// that do not compress. Both are fixed by their seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace plx::test_support {

// Repetitive records with a random number in each, so that a compressor has both
// matches and literals to do.
inline std::string RecordText(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) {
    s += "{\"Host\":" + std::to_string(rng() % 50) + ",\"Name\":\"service.requests.count." +
         std::to_string(rng()) + "\"}";
  }
  s.resize(size);
  return s;
}

inline std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& ch : s) ch = static_cast<char>(rng());
  return s;
}

}  // namespace plx::test_support
