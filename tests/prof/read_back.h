// Test helper: a recorded profile encoded as the agent sends it, then read back by the
// independent reader (pprof_reader.h). An encoding failure comes back as the read's error.
#pragma once

#include <string>

#include "pprof_reader.h"
#include "prof/encode.h"
#include "prof/raw_profile.h"

namespace plx::prof {

inline test_support::ReadProfile EncodeAndRead(const RawProfile& profile) {
  Symbolizer symbols;
  core::Result<std::string> gz = EncodeProfile(profile, symbols);
  if (!gz.ok()) {
    test_support::ReadProfile r;
    r.error = "encode: " + gz.error().message();
    return r;
  }
  return test_support::ReadWithPprof(gz.value());
}

}  // namespace plx::prof
