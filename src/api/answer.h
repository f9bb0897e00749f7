// Decoding the JSON answers of the API into the caller's target (see decode_into.h). Pure
// function, safe from any thread; errors are values with the parser's or the target's text.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/types.h"
#include "core/error.h"

namespace plx::api {

// Decodes the first JSON value of an answer body into `target`. A body of white space only
// is the end of input, which is no error when the answer declared no positive length
// (`content_length` -1 or 0). The body comes from outside: its size and nesting are
// bounded (core::ParseJson) before anything walks it.
core::Error DecodeAnswer(std::string_view body, int64_t content_length, const JsonTarget& target);

}  // namespace plx::api
