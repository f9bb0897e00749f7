// The client side of the status exchange (see protocol.h): finding the agent's socket,
// asking it, and the human table plx-status prints.
//
// Errors come back as values with the path tried and the system's text; nothing throws.
// Threads: pure functions; Query blocks the caller for at most its time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.h"

namespace plx::status {

// The socket to ask: the host id's when one is given, else the only status socket in the
// run directory's socket folder (an error names the folder when there is none or several).
core::Result<std::string> FindSocket(const std::string& runDir, std::optional<uint64_t> hostId);

enum class Outcome { kOk, kUnreachable, kRefused };

struct Answer {
  Outcome outcome = Outcome::kUnreachable;
  nlohmann::json document;  // kOk: the status document
  std::string error;        // otherwise: why, with the path tried
};

// Connects to `path`, sends the request and reads the answer (at most `maxBytes`).
Answer Query(const std::string& path, std::chrono::milliseconds timeout, size_t maxBytes = 1 << 20);

// The document as a compact table for a terminal.
std::string FormatTable(const nlohmann::json& document);

}  // namespace plx::status
