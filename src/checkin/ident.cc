/*
 * Derives identifiers from OpenSSL's MD5 and random generator, throwing if either fails.
 */
#include "checkin/ident.h"

#include <absl/strings/escaping.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace plx::checkin {

uint64_t IDFromString(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1 || len < 8)
    throw std::runtime_error("MD5 digest unavailable");
  uint64_t id = 0;
  // Earlier bytes end up higher: a digest starting 01 02 03 04 05 06 07 08 gives
  // 0x0102030405060708 whatever the host's byte order.
  for (int i = 0; i < 8; ++i) id = (id << 8) | digest[i];
  return id;
}

std::string Rand(size_t bytes) {
  std::string raw(bytes, '\0');
  // Zero bytes skips the draw and returns an empty string.
  if (bytes > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("random source failed");
  return absl::BytesToHexString(raw);
}

}  // namespace plx::checkin
