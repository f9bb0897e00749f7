/*
 * Builds an info-level event, posts it once through the client and reduces the API result to a log
 * line and a bool.
 */
#include "checkin/startup.h"

#include "api/client.h"
#include "checkin/ident.h"
#include "core/ts.h"
#include "log/log.h"

namespace plx::checkin {

namespace {

api::Event LifecycleEvent(uint64_t host, const char* type, std::string message) {
  api::Event e;
  e.Start = core::Ts::Now().sec;
  // Drawn anew on each call, so sending twice posts two distinct events; Rand throws if the random
  // source fails, and the send then ends in that exception, not in false.
  e.UUID = Rand();
  e.Host = host;
  e.Type = type;
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

}  // namespace

bool SendStartupEvent(api::Client& client, uint64_t host, const std::string& agent,
                      const std::string& version) {
  api::Event e = LifecycleEvent(host, kStartupEventType, agent + " starting version " + version);
  api::ApiResult r = client.Events.Create(e);
  // A failed post costs only a warning; the caller decides whether to carry on.
  if (!r.ok()) {
    log::Warnln("could not send agent startup event to API");
    return false;
  }
  log::Println("sent agent startup event to API");
  return true;
}

bool SendShutdownEvent(api::Client& client, uint64_t host, const std::string& message) {
  log::Println("sending shutdown event");
  api::Event e = LifecycleEvent(host, kShutdownEventType, message);
  api::ApiResult r = client.Events.Create(e);
  if (!r.ok()) {
    log::Warnln("could not send shutdown event:", r.error.message());
    return false;
  }
  return true;
}

}  // namespace plx::checkin
