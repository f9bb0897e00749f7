// The agent's manual page, section 8, written as roff for the man macros from the same
// option registry that prints --help: every option --help shows appears with its type,
// default (quoted as --help quotes it) and description, and its environment variable;
// hidden options are left out as --help leaves them out. The other sections (files,
// signals, exit statuses) take their paths, names and numbers from the agent's own
// constants and option defaults, so the page follows the code.
//
// Threads: none of its own. Errors: none; the registry must be declared (Init done).
#pragma once

#include <string>

#include "config/config.h"

namespace plx::manpage {

// The environment variable that sets `option` under `prefix` ("PLX", "log-dir" →
// "PLX_LOG_DIR").
std::string EnvironmentName(std::string_view prefix, std::string_view option);

// Text escaped for a roff text line: backslashes, hyphens (kept as ASCII minus so that
// copied options work), a leading control character; a line break becomes a blank.
std::string RoffEscape(std::string_view text);

// The whole page for a declared configuration, with `date` (YYYY-MM-DD) in its header.
std::string Render(config::Config& cfg, std::string_view date);

}  // namespace plx::manpage
