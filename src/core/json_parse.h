// Parsing JSON that comes from outside the process (API answers, configuration files,
// what test peers send): bounded in size and in nesting depth, so that a hostile
// document costs neither the stack of whoever walks the result nor unbounded memory.
//
// Errors are values: "json: document of N bytes exceeds the limit of M bytes",
// "json: nesting deeper than D levels", or the parser's own text for malformed input.
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace plx::core {

struct JsonLimits {
  size_t maxBytes = size_t{64} << 20;  // far above any real answer or configuration file
  size_t maxDepth = 256;               // arrays and objects inside each other
  // Read the first value and ignore what follows it (a stream of answers whose first
  // value is the one asked for); otherwise anything after the value is an error.
  bool firstValueOnly = false;
};

Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits = {});

}  // namespace plx::core
