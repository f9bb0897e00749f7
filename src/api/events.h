// The events endpoint: EventClient, the one operation the events task needs, and
// EventsService, the Client's handle that implements it with POST "/events".
//
// Ownership: an EventsService refers to its Client and lives inside it.
// Threads: Create is safe from any number of threads (see Client::makeRequest).
#pragma once

#include "api/records.h"
#include "api/types.h"

namespace plx::api {

class Client;

inline constexpr std::string_view kDefaultEventGroup = "system";

class EventClient {
 public:
  virtual ~EventClient() = default;
  // Posts the event; an empty Group is set to "system" in the caller's record first.
  virtual ApiResult Create(Event& event) = 0;
};

class EventsService final : public EventClient {
 public:
  explicit EventsService(Client& client) : client_(client) {}
  ApiResult Create(Event& event) override;

 private:
  Client& client_;
};

}  // namespace plx::api
