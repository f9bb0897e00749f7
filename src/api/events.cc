/*
 * Posts an event through the client, defaulting its group before the conversion so that record and
 * body agree.
 */
#include "api/events.h"

#include <nlohmann/json.hpp>

#include "api/client.h"

namespace plx::api {

ApiResult EventsService::Create(Event& event) {
  if (event.Group.empty()) event.Group = std::string(kDefaultEventGroup);
  return client_.makeRequest("POST", "/events", {}, nlohmann::ordered_json(event), {});
}

}  // namespace plx::api
