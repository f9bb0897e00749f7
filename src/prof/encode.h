// RawProfile → the serialised profile: the protocol-buffer message `Profile` (sample types,
// samples, mappings, locations, functions, string table, time, duration, period), gzip
// compressed, as profile viewers read it. Addresses are symbolised here: a stack's first
// address as captured, every later one (a return address) one byte earlier, inside its call
// instruction. One location per distinct looked-up address, one function per name.
//
// Threads: as the Symbolizer passed in (one at a time). Errors: only compression failing.
#pragma once

#include <string>

#include "core/error.h"
#include "prof/raw_profile.h"
#include "prof/symbolizer.h"

namespace plx::prof {

// The message before compression (tests decode it; EncodeProfile compresses it).
std::string SerializeProfile(const RawProfile& p, Symbolizer& symbols);

core::Result<std::string> EncodeProfile(const RawProfile& p, Symbolizer& symbols);

}  // namespace plx::prof
