// Identifier helpers: IDFromString, a stable 64-bit id of a text, and Rand, random bytes
// as lower-case hexadecimal (event UUIDs).
//
// Pure (IDFromString) or drawing from the system's cryptographic random source (Rand);
// safe from any thread. Rand ends the process's hope of unique ids only if the random
// source fails, which it treats as an unrecoverable fault (std::runtime_error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plx::checkin {

inline constexpr size_t kDefaultRandBytes = 16;

// The first 8 bytes of the MD5 digest of `text`, read as a big-endian number.
uint64_t IDFromString(std::string_view text);

// `bytes` random bytes as 2 * bytes lower-case hex digits.
std::string Rand(size_t bytes = kDefaultRandBytes);

}  // namespace plx::checkin
