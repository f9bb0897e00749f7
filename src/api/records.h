// The API records with their JSON forms: Event, the configuration report's ConfigElem and
// ConfigData, and the check-in's AgentStatus and AgentTaskStatus.
//
// JSON: members in declaration order; Event leaves out an empty category and action, an
// alert of 0 and false internal/resolved flags, and writes digest as a string of decimal
// digits; ConfigElem writes an absent value as null and leaves out an empty source and a
// false sensitive flag. Decoding accepts what encoding produces (digest as a string or a
// number) and fails with the JSON library's error text on anything else.
// Plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace plx::api {

struct Event {
  uint32_t Start = 0;  // seconds since the Unix epoch
  std::string UUID;    // 32 lower-case hex digits
  uint64_t Host = 0;
  std::string Type;  // also the throttling key
  std::string Category;
  std::string Group;  // "system" when empty at sending
  std::string Metric;
  double Duration = 0;
  std::string Level;  // "info" or "warn"
  double Score = 0;
  uint64_t Digest = 0;
  std::string Message;
  std::string Meta;
  std::string Action;
  uint32_t Alert = 0;
  bool Internal = false;
  bool Resolved = false;

  friend bool operator==(const Event&, const Event&) = default;
};

struct ConfigElem {
  std::optional<std::string> Value;
  std::string Source;
  bool Sensitive = false;

  friend bool operator==(const ConfigElem&, const ConfigElem&) = default;
};

struct ConfigData {
  std::map<std::string, ConfigElem> Elems;

  friend bool operator==(const ConfigData&, const ConfigData&) = default;
};

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;  // message of the last state change
  uint32_t Ts = 0;

  friend bool operator==(const AgentTaskStatus&, const AgentTaskStatus&) = default;
};

struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

void to_json(nlohmann::ordered_json& j, const AgentTaskStatus& t);
void from_json(const nlohmann::json& j, AgentTaskStatus& t);
void to_json(nlohmann::ordered_json& j, const AgentStatus& s);
void from_json(const nlohmann::json& j, AgentStatus& s);

void to_json(nlohmann::ordered_json& j, const Event& e);
void from_json(const nlohmann::json& j, Event& e);
void to_json(nlohmann::ordered_json& j, const ConfigElem& e);
void from_json(const nlohmann::json& j, ConfigElem& e);
void to_json(nlohmann::ordered_json& j, const ConfigData& d);
void from_json(const nlohmann::json& j, ConfigData& d);

}  // namespace plx::api
