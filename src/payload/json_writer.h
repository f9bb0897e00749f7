// Compact JSON form of a metrics payload, written straight from the records (no document
// tree): [{"host":1,"metrics":[{"name":"a.b","startts":1700000040,"points":[{"X":0,"Y":1.5}]}]}]
//
// Keys appear exactly in that order with no white space; integers are decimal; Y is the
// shortest decimal that reads back to the same double (plain from 1e-6 up to below 1e21,
// exponent form otherwise, e.g. 1e-7, 1.5e-10, 1e+21); an empty list is []. Names are JSON
// strings: quote and backslash are escaped, control characters as \u00XX, and "<", ">",
// "&", U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029 so that the text is also
// safe to embed in HTML or script. Bytes that are not valid UTF-8 are written as U+FFFD,
// so that the output is always valid JSON; names the agent accepts are ASCII and are never
// changed by this.
//
// Errors: a point value that is not finite cannot be written ("non-finite point value:
// +Inf", "-Inf" or "NaN"); the output is then left as it was before the call.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "payload/records.h"

namespace plx::payload {

// Appends the JSON of payload to out.
core::Error AppendPayloadJson(const Payload& payload, std::string& out);

// The JSON of payload as a new string.
core::Result<std::string> EncodePayloadJson(const Payload& payload);

// Appends s as a JSON string literal (with its quotes), escaped as described above.
void AppendJsonString(std::string_view s, std::string& out);

}  // namespace plx::payload
