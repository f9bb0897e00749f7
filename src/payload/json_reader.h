// Reads the JSON form of a metrics payload back into records.
//
// Accepts any valid JSON (RFC 8259) text of the payload's shape: an array (or null) of
// objects with the keys "host", "metrics", "name", "startts", "points", "X" and "Y" in any
// order and with any white space. Keys are matched exactly after unescaping; unknown keys
// are skipped; a repeated key keeps its last value; a missing key or a null value leaves the
// field at its default (0, "" or an empty list). "host", "startts" and "X" must be integers
// in the field's range; "Y" any number within the range of a double (-0 stays -0).
//
// Anything else is rejected with "invalid payload JSON at offset N: <reason>", including
// invalid UTF-8, unpaired surrogate escapes, raw control characters in strings, numbers out
// of range, nesting deeper than kMaxSkipDepth inside an unknown member, and trailing text.
// Pure function, safe from any thread; never reads outside the given text.
#pragma once

#include <string_view>

#include "core/error.h"
#include "payload/records.h"

namespace plx::payload {

inline constexpr int kMaxSkipDepth = 64;

core::Result<Payload> ParsePayloadJson(std::string_view text);

}  // namespace plx::payload
