/*
 * Composes the socket folder and path from the shared name constants and recognises file names of
 * the same shape.
 */
#include "status/protocol.h"

#include <fmt/format.h>

namespace plx::status {

std::string SocketFolder(std::string_view runDir) {
  return fmt::format("{}/{}", runDir, kSocketFolder);
}

std::string SocketPath(std::string_view runDir, uint64_t hostId) {
  return fmt::format("{}/{}{}{}", SocketFolder(runDir), kSocketPrefix, hostId, kSocketSuffix);
}

bool IsSocketName(std::string_view name) {
  const std::string_view prefix(kSocketPrefix);
  const std::string_view suffix(kSocketSuffix);
  // Strictly longer, so something must stand between prefix and suffix: "status-.sock" fails,
  // "status-7.sock" passes.
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

}  // namespace plx::status
