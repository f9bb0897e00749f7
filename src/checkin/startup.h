// The agent's lifecycle events: start-up and shutdown notices posted to the API's event
// stream. Each is one attempt; the outcome is logged, nothing is retried.
// Threads: safe from any thread (the client is).
#pragma once

#include <cstdint>
#include <string>

namespace plx::api {
class Client;
}

namespace plx::checkin {

inline constexpr char kStartupEventType[] = "Agent Startup";
inline constexpr char kShutdownEventType[] = "Agent Shutdown";

// Posts "<agent> starting version <version>"; true when delivered.
bool SendStartupEvent(api::Client& client, uint64_t host, const std::string& agent,
                      const std::string& version);
// Posts the shutdown notice with `message`; true when delivered.
bool SendShutdownEvent(api::Client& client, uint64_t host, const std::string& message);

}  // namespace plx::checkin
