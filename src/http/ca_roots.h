// The built-in bundle of public root certification authorities (PEM, embedded at build
// time from src/http/roots/root_cas.pem) and a check that PEM text holds certificates.
// Threads: both are safe from any thread; neither keeps state.
#pragma once

#include <string_view>

#include "core/error.h"

namespace plx::http {

std::string_view BuiltinRootCas();

// The number of X.509 certificates in `pem` that parse; "invalid PEM" when none does.
core::Result<int> CountPemCertificates(std::string_view pem);

}  // namespace plx::http
