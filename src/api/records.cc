/*
 * Converts the API records to and from JSON through the to_json and from_json overloads that the
 * JSON library finds by argument type, which is how nested records and containers of them convert
 * too. Each encoder builds a fresh object, and each decoder resets its record before reading
 * members by name. Decoders throw on a bad member and leave the catching to their caller.
 */
#include "api/records.h"

#include <string>

#include "api/json_members.h"

namespace plx::api {

using detail::Optional;
using detail::ReadValue;

void to_json(nlohmann::ordered_json& j, const Event& e) {
  // Replaces whatever j held. An ordered_json appends new keys, so the order of the assignments
  // below is the order in the text.
  j = nlohmann::ordered_json::object();
  j["start"] = e.Start;
  j["uuid"] = e.UUID;
  j["host"] = e.Host;
  j["type"] = e.Type;
  // A member left out here decodes to the same value, since from_json starts from the defaults.
  if (!e.Category.empty()) j["category"] = e.Category;
  j["group"] = e.Group;
  j["metric"] = e.Metric;
  j["duration"] = e.Duration;
  j["level"] = e.Level;
  j["score"] = e.Score;
  // As a string, a digest above 2^53 keeps all its digits in readers that hold JSON numbers as
  // doubles.
  j["digest"] = std::to_string(e.Digest);
  j["message"] = e.Message;
  j["meta"] = e.Meta;
  if (!e.Action.empty()) j["action"] = e.Action;
  if (e.Alert != 0) j["alert"] = e.Alert;
  if (e.Internal) j["internal"] = true;
  if (e.Resolved) j["resolved"] = true;
}

void from_json(const nlohmann::json& j, Event& e) {
  // Without the reset, a reused record would keep old values for members that are absent or null.
  // If a later member throws, e stays partly filled.
  e = Event{};
  Optional(j, "start", e.Start);
  Optional(j, "uuid", e.UUID);
  Optional(j, "host", e.Host);
  Optional(j, "type", e.Type);
  Optional(j, "category", e.Category);
  Optional(j, "group", e.Group);
  Optional(j, "metric", e.Metric);
  Optional(j, "duration", e.Duration);
  Optional(j, "level", e.Level);
  Optional(j, "score", e.Score);
  auto d = j.find("digest");
  if (d != j.end() && d->is_string()) {
    const std::string& s = d->get_ref<const std::string&>();
    size_t used = 0;
    try {
      e.Digest = std::stoull(s, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    // stoull stops quietly at the first character it cannot use: "12x" gives 12 with used 2,
    // against a size of 3. It also takes signs, turning "-1" into 18446744073709551615, so those
    // are refused by hand. The empty test is needed because a failed parse leaves used at 0, which
    // equals the size of "".
    if (s.empty() || used != s.size() || s[0] == '-' || s[0] == '+')
      throw nlohmann::json::type_error::create(302, "digest is not a decimal string", &j);
  } else if (d != j.end() && !d->is_null()) {
    // Goes through ReadValue so that a number such as 1e30 is refused instead of being converted
    // out of range.
    ReadValue(*d, e.Digest);
  }
  Optional(j, "message", e.Message);
  Optional(j, "meta", e.Meta);
  Optional(j, "action", e.Action);
  Optional(j, "alert", e.Alert);
  Optional(j, "internal", e.Internal);
  Optional(j, "resolved", e.Resolved);
}

void to_json(nlohmann::ordered_json& j, const ConfigElem& e) {
  j = nlohmann::ordered_json::object();
  j["value"] = e.Value ? nlohmann::ordered_json(*e.Value) : nlohmann::ordered_json(nullptr);
  if (!e.Source.empty()) j["source"] = e.Source;
  if (e.Sensitive) j["sensitive"] = true;
}

void from_json(const nlohmann::json& j, ConfigElem& e) {
  e = ConfigElem{};
  auto v = j.find("value");
  // A missing and a null value both leave Value unset, while "" becomes a present, empty string.
  if (v != j.end() && !v->is_null()) e.Value = v->get<std::string>();
  Optional(j, "source", e.Source);
  Optional(j, "sensitive", e.Sensitive);
}

void to_json(nlohmann::ordered_json& j, const ConfigData& d) {
  nlohmann::ordered_json elems = nlohmann::ordered_json::object();
  for (const auto& [name, elem] : d.Elems) elems[name] = elem;
  j = nlohmann::ordered_json::object();
  j["Elems"] = std::move(elems);
}

void from_json(const nlohmann::json& j, ConfigData& d) {
  d = ConfigData{};
  Optional(j, "Elems", d.Elems);
}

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
  // Starting from an array makes a status without tasks send [] rather than null.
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

}  // namespace plx::api
