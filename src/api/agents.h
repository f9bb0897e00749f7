// The per-agent endpoints (check-in, configuration download and report, profile upload).
// The check-in records AgentStatus and AgentTaskStatus live in records.h.
//
// Paths carry the host id in decimal and the agent name as given. Every body is JSON and
// so travels gzip-compressed.
// Ownership: an AgentsService refers to its Client and lives inside it.
// Threads: every operation is safe from any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "api/types.h"

namespace plx::api {

class Client;

// An option whose name starts with this has its non-empty value reported as "secret".
inline constexpr std::string_view kSecretPrefix = "secret-";
inline constexpr std::string_view kSecretMask = "secret";

// The option values the API holds for an agent, by option name.
using RemoteConfig = std::map<std::string, nlohmann::json>;

struct ConfigResult {
  RemoteConfig config;
  ApiResult result;
};

class AgentsService {
 public:
  explicit AgentsService(Client& client) : client_(client) {}

  ApiResult CheckIn(uint64_t host, std::string_view agent, int64_t pid, std::string_view version,
                    uint32_t started, std::string_view sha, uint32_t ts,
                    std::vector<AgentTaskStatus> tasks);
  ConfigResult GetConfig(uint64_t host, std::string_view agent);
  // Values of "secret-" options are masked before sending.
  ApiResult ReportConfig(uint64_t host, std::string_view agent,
                         const std::map<std::string, ConfigElem>& elems);
  ApiResult SendProfile(uint64_t host, std::string_view agent, std::string_view name,
                        std::string_view data);

 private:
  Client& client_;
};

// The configuration report as sent: a copy of `elems` with secret values masked.
ConfigData MaskSecrets(const std::map<std::string, ConfigElem>& elems);

}  // namespace plx::api
