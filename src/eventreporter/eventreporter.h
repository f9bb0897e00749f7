// The events task: forwards events from the pipeline to the API with two policies per
// event type. Throttled types send at most one event per period, the latest one waiting
// at the next tick; durable types go through a durable sender that retries a failed
// event (the newest of its type) every retry interval until it is delivered.
//
// Policy holds the type sets and the retry interval; DefaultPolicy() is the process-wide
// one that RegisterThrottle, RegisterDurable and SetDurableEventRetryInterval fill during
// start-up, before ReportEvents starts.
// Ownership: ReportEvents runs in the calling thread and owns the durable sender's thread,
// which it ends and joins before returning. The client, queues and policy must outlive it.
// Threads: Policy is safe from any thread. Sending is synchronous: while an event is being
// posted the task does not read its queues.
// Errors: delivery failures are logged ("error sending event to API: ...") and, for durable
// types, retried. An event of a durable type when no durable sender was started (the
// durable set was empty when ReportEvents began) is a programming error that throws
// core::ProgrammingError("Event registered after ReportEvents").
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "api/events.h"
#include "core/chan.h"
#include "core/mutex.h"
#include "ticker/ticker.h"

namespace plx::eventreporter {

inline constexpr std::chrono::seconds kDefaultDurableRetryInterval{60};

using EventChan = core::Chan<api::Event>;
using DoneChan = core::Chan<core::Unit>;

class Policy {
 public:
  void RegisterThrottle(const std::string& type);
  void RegisterDurable(const std::string& type);
  void SetDurableEventRetryInterval(std::chrono::nanoseconds interval);

  bool Throttled(const std::string& type) const;
  bool Durable(const std::string& type) const;
  bool AnyDurable() const;
  std::chrono::nanoseconds DurableRetryInterval() const;

 private:
  mutable core::Mutex mu_;
  std::set<std::string> throttled_ PLX_GUARDED_BY(mu_);
  std::set<std::string> durable_ PLX_GUARDED_BY(mu_);
  std::chrono::nanoseconds retry_ PLX_GUARDED_BY(mu_) = kDefaultDurableRetryInterval;
};

Policy& DefaultPolicy();
void RegisterThrottle(const std::string& type);
void RegisterDurable(const std::string& type);
void SetDurableEventRetryInterval(std::chrono::nanoseconds interval);

// Runs the events task until the tick queue is closed; then sends the throttled events
// still waiting, stops the durable sender and closes `done` (when given). A throttled
// event is due at a tick T when T minus the last send of its type exceeds `period`.
void ReportEvents(api::EventClient& client, EventChan& events, ticker::TickChan& ticks,
                  std::chrono::nanoseconds period, const std::shared_ptr<DoneChan>& done = nullptr,
                  const Policy& policy = DefaultPolicy());

// Posts one event; logs and returns whether it was delivered.
bool sendEventToAPI(api::EventClient& client, api::Event event);

// The durable sender: sends each event from `queue` at once, keeps the newest failed event
// of each type and retries them every `retry`; when `queue` is closed it closes `done` and
// returns (events still failed are not sent).
void scheduleEventDurable(api::EventClient& client, EventChan& queue,
                          std::chrono::nanoseconds retry, DoneChan& done);

}  // namespace plx::eventreporter
