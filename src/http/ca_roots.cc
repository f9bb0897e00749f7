#include "http/ca_roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

// The bundle's bytes, placed into read-only data by the assembler; PLX_ROOT_CAS_FILE is
// the absolute path of the PEM file (set by the build).
__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".globl plx_root_cas_begin\n"
    ".hidden plx_root_cas_begin\n"
    ".globl plx_root_cas_end\n"
    ".hidden plx_root_cas_end\n"
    "plx_root_cas_begin:\n"
    ".incbin \"" PLX_ROOT_CAS_FILE
    "\"\n"
    "plx_root_cas_end:\n"
    ".previous\n");
extern "C" const char plx_root_cas_begin[];
extern "C" const char plx_root_cas_end[];

namespace plx::http {

std::string_view BuiltinRootCas() {
  return std::string_view(plx_root_cas_begin,
                          static_cast<size_t>(plx_root_cas_end - plx_root_cas_begin));
}

core::Result<int> CountPemCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return core::Error("invalid PEM");
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();  // the read past the last certificate leaves an error behind
  if (count == 0) return core::Error("invalid PEM");
  return count;
}

}  // namespace plx::http
