// Checks of option values beyond what their kind accepts: values that parse but that the
// agent cannot use. Start-up refuses such a value from the command line, the environment,
// a configuration file or the parameter store (fatally, or with the profiler's own error
// line for `profiling`); a value from the API's stored configuration is dropped instead,
// with a warning, so that one bad stored value cannot stop every agent that fetches it.
//
// The checks reuse the parsers of the parts that take the values: the compressor's level
// range, the listeners' address syntax, the profiler's option syntax.
// Pure functions except AcceptedRemoteConfig, which logs; start-up task only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "core/error.h"

namespace plx::agent {

// "illegal value for --compression-level: 99 (from -2 to 9)" outside the compressor's range.
core::Error CheckCompressionLevel(int64_t level);

// The check of one option's text: the kind's own syntax for `compression-level`, then its
// range; the listener address syntax for `aggr-uri` and `aggr-bin-uri` (empty: no
// listener); the profiler's option syntax for `profiling` (empty: no profiling). Other
// options pass.
core::Error CheckOptionText(std::string_view name, std::string_view text);

// The API's stored configuration as option texts (configuration-file text rule, see
// Config::JsonText), without the values that start-up would refuse. Each value dropped is
// logged as a warning naming the option; options another source has set are left to the
// framework, which keeps their values anyway.
std::map<std::string, std::string> AcceptedRemoteConfig(
    config::Config& cfg, const std::map<std::string, nlohmann::json>& remote);

}  // namespace plx::agent
