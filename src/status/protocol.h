// The local status exchange between the running agent and plx-status: where the agent's
// status socket lives, what a client asks and the fixed texts of an answer that is not a
// status document. One request per connection: the client writes kStatusRequest, the
// agent answers with one JSON object and closes. An object with the key kErrorKey is a
// refusal or a failure, never a status.
// Threads: pure functions and constants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plx::status {

// The folder under the run directory that holds the agent's sockets.
inline constexpr char kSocketFolder[] = "plx-aggregator";
inline constexpr char kSocketPrefix[] = "status-";
inline constexpr char kSocketSuffix[] = ".sock";

inline constexpr char kStatusRequest[] = "status\n";
inline constexpr char kErrorKey[] = "error";
// The answer to a peer that is neither the agent's user nor root.
inline constexpr char kRefused[] = "refused: not the agent's user";
inline constexpr char kBusy[] = "busy: too many status connections";
// The answer when the agent has no thread left to answer with.
inline constexpr char kNoTask[] = "busy: no task to answer with";
inline constexpr char kUnknownRequest[] = "unknown request";

// "<runDir>/plx-aggregator/status-<hostId>.sock".
std::string SocketPath(std::string_view runDir, uint64_t hostId);
// "<runDir>/plx-aggregator".
std::string SocketFolder(std::string_view runDir);
// Whether a file name in the socket folder is a status socket's.
bool IsSocketName(std::string_view name);

}  // namespace plx::status
