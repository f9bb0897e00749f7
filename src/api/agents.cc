/*
 * Each operation builds a path under one host and agent and returns the outcome of the client's
 * makeRequest. The two configuration calls also pass a decoder that fills a map from the answer,
 * while the check-in and the profile upload pass none. A configuration report goes through
 * MaskSecrets on its way into the body.
 */
#include "api/agents.h"

#include <absl/strings/escaping.h>
#include <fmt/format.h>

#include "api/client.h"
#include "api/decode_into.h"

namespace plx::api {

namespace {

// `rest` brings its own leading slash and may carry a query: host 7, agent "a" and "/config" give
// "/hosts/7/agents/a/config".
std::string AgentPath(uint64_t host, std::string_view agent, std::string_view rest) {
  return fmt::format("/hosts/{}/agents/{}{}", host, agent, rest);
}

}  // namespace

ConfigData MaskSecrets(const std::map<std::string, ConfigElem>& elems) {
  ConfigData data;
  for (const auto& [name, elem] : elems) {
    ConfigElem copy = elem;
    // An unset or empty secret stays as it is, so the report still shows that none is configured.
    if (name.starts_with(kSecretPrefix) && copy.Value && !copy.Value->empty())
      copy.Value = std::string(kSecretMask);
    data.Elems.emplace(name, std::move(copy));
  }
  return data;
}

ApiResult AgentsService::CheckIn(uint64_t host, std::string_view agent, int64_t pid,
                                 std::string_view version, uint32_t started, std::string_view sha,
                                 uint32_t ts, std::vector<AgentTaskStatus> tasks) {
  AgentStatus status{pid, std::string(version), started, std::string(sha), ts, std::move(tasks)};
  return client_.makeRequest("POST", AgentPath(host, agent, "/checkin"), {},
                             nlohmann::ordered_json(status), {});
}

ConfigResult AgentsService::GetConfig(uint64_t host, std::string_view agent) {
  ConfigResult out;
  // The decoder writes into `out.config`, so callers check `result.error` before they use the map.
  out.result = client_.makeRequest("GET", AgentPath(host, agent, "/config"), {},
                                   nlohmann::ordered_json::object(), DecodeInto(out.config));
  return out;
}

ApiResult AgentsService::ReportConfig(uint64_t host, std::string_view agent,
                                      const std::map<std::string, ConfigElem>& elems) {
  RemoteConfig answer;  // decoded, as the service answers, and not used
  return client_.makeRequest("PUT", AgentPath(host, agent, "/config/current?version=1"), {},
                             nlohmann::ordered_json(MaskSecrets(elems)), DecodeInto(answer));
}

ApiResult AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view name,
                                     std::string_view data) {
  // Raw profile bytes need not be valid UTF-8, which a JSON string requires.
  return client_.makeRequest(
      "POST", AgentPath(host, agent, fmt::format("/profiles/{}", name)), {},
      nlohmann::ordered_json(absl::Base64Escape(absl::string_view(data.data(), data.size()))),
      {});  // a byte string travels as base64
}

}  // namespace plx::api
