// Ending the process with a given exit status after one fatal log line, for the start-up
// failures that have a status of their own (3: no API token, 4: network set-up, 7:
// configuration fetch). The line goes through the process-wide logger at FATAL ("[FATAL]
// pid[N] ..."), or nowhere when logging is disabled; the status is kept either way.
#pragma once

#include <string_view>

namespace plx::agent {

inline constexpr int kExitNoApiToken = 3;
inline constexpr int kExitNetworkSetup = 4;
inline constexpr int kExitConfigFetch = 7;

[[noreturn]] void FatalExit(int status, std::string_view message);

}  // namespace plx::agent
