#include "api/agents.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include "api/client.h"

#include "api/json_members.h"

namespace plx::api {

namespace {

using detail::Optional;

std::string AgentPath(uint64_t host, std::string_view agent, std::string_view rest) {
  return fmt::format("/hosts/{}/agents/{}{}", host, agent, rest);
}

// Standard padded base64, the JSON form of a byte string.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const AgentTaskStatus& t) {
  j = nlohmann::ordered_json::object();
  j["name"] = t.Name;
  j["status"] = t.Status;
  j["event"] = t.Event;
  j["ts"] = t.Ts;
}

void from_json(const nlohmann::json& j, AgentTaskStatus& t) {
  t = AgentTaskStatus{};
  Optional(j, "name", t.Name);
  Optional(j, "status", t.Status);
  Optional(j, "event", t.Event);
  Optional(j, "ts", t.Ts);
}

void to_json(nlohmann::ordered_json& j, const AgentStatus& s) {
  j = nlohmann::ordered_json::object();
  j["pid"] = s.Pid;
  j["version"] = s.Version;
  j["started"] = s.Started;
  j["sha"] = s.Sha;
  j["ts"] = s.Ts;
  nlohmann::ordered_json tasks = nlohmann::ordered_json::array();
  for (const AgentTaskStatus& t : s.Tasks) tasks.push_back(t);
  j["tasks"] = std::move(tasks);
}

void from_json(const nlohmann::json& j, AgentStatus& s) {
  s = AgentStatus{};
  Optional(j, "pid", s.Pid);
  Optional(j, "version", s.Version);
  Optional(j, "started", s.Started);
  Optional(j, "sha", s.Sha);
  Optional(j, "ts", s.Ts);
  Optional(j, "tasks", s.Tasks);
}

ConfigData MaskSecrets(const std::map<std::string, ConfigElem>& elems) {
  ConfigData data;
  for (const auto& [name, elem] : elems) {
    ConfigElem copy = elem;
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
  return client_.makeRequest("POST", AgentPath(host, agent, fmt::format("/profiles/{}", name)), {},
                             nlohmann::ordered_json(Base64(data)), {});
}

}  // namespace plx::api
