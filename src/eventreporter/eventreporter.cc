/*
 * Forwards events to the API by one of three routes chosen per type: held until a tick, handed to
 * a thread that retries, or posted at once. ReportEvents runs the loop and keeps the held events,
 * while DurableSender runs scheduleEventDurable on a thread and feeds it through a queue. The
 * routes meet in sendEventToAPI, whose result only the retrying thread uses. Type sets are
 * consulted for each event, but the retry interval is read once, when ReportEvents starts.
 */
#include "eventreporter/eventreporter.h"

#include <map>
#include <optional>
#include <thread>

#include "core/error.h"
#include "core/thread_start.h"
#include "log/log.h"

namespace plx::eventreporter {

void Policy::RegisterThrottle(const std::string& type) {
  core::MutexLock lk(mu_);
  throttled_.insert(type);
}

void Policy::RegisterDurable(const std::string& type) {
  core::MutexLock lk(mu_);
  durable_.insert(type);
}

void Policy::SetDurableEventRetryInterval(std::chrono::nanoseconds interval) {
  core::MutexLock lk(mu_);
  retry_ = interval;
}

bool Policy::Throttled(const std::string& type) const {
  core::MutexLock lk(mu_);
  return throttled_.contains(type);
}

bool Policy::Durable(const std::string& type) const {
  core::MutexLock lk(mu_);
  return durable_.contains(type);
}

bool Policy::AnyDurable() const {
  core::MutexLock lk(mu_);
  return !durable_.empty();
}

std::chrono::nanoseconds Policy::DurableRetryInterval() const {
  core::MutexLock lk(mu_);
  return retry_;
}

// The object is never deleted, so code still running while the process exits can go on using it.
Policy& DefaultPolicy() {
  static Policy* policy = new Policy;
  return *policy;
}

void RegisterThrottle(const std::string& type) {
  DefaultPolicy().RegisterThrottle(type);
}
void RegisterDurable(const std::string& type) {
  DefaultPolicy().RegisterDurable(type);
}
void SetDurableEventRetryInterval(std::chrono::nanoseconds interval) {
  DefaultPolicy().SetDurableEventRetryInterval(interval);
}

bool sendEventToAPI(api::EventClient& client, api::Event event) {
  api::ApiResult r = client.Create(event);
  if (!r.ok()) {
    log::Warnln("error sending event to API:", r.error.message());
    return false;
  }
  log::Printf("created event {}/{} ({})", event.UUID, event.Start, event.Type);
  return true;
}

void scheduleEventDurable(api::EventClient& client, EventChan& queue,
                          std::chrono::nanoseconds retry, DoneChan& done) {
  using Clock = std::chrono::steady_clock;
  std::map<std::string, api::Event> failed;
  Clock::time_point next = Clock::now() + retry;
  for (;;) {
    api::Event ev;
    bool ok = false;
    auto wait = std::max(Clock::duration::zero(), next - Clock::now());
    if (core::SelectFor(wait, core::OnRecv(&queue, ev, ok)) == 0) {
      if (!ok) break;
      // The map is keyed by type and a newer failure replaces the older one, so it stays bounded
      // however long the API is down.
      if (!sendEventToAPI(client, ev)) failed.insert_or_assign(ev.Type, ev);
      continue;
    }
    // The retry tick; like a ticker, it skips ticks that a slow round missed.
    for (auto it = failed.begin(); it != failed.end();)
      it = sendEventToAPI(client, it->second) ? failed.erase(it) : std::next(it);
    // With a 60 s interval and a tick due at 60 s, a round that ends at 130 s moves next to 120 s,
    // already past, so the next tick becomes 190 s.
    next += retry;
    if (next <= Clock::now()) next = Clock::now() + retry;
  }
  done.Close();
}

namespace {

struct EventReport {
  std::optional<api::Event> event;
  std::optional<ticker::Tick> lastSent;  // never at first
};

// The durable sender of one ReportEvents run, when durable types exist. Without a thread
// of its own (the system has none left) it posts each event once, on the caller's.
class DurableSender {
 public:
  // The thread starts in the constructor body, when queue_ and done_ already exist; it holds this,
  // so the object must stay in place until Stop.
  DurableSender(api::EventClient& client, std::chrono::nanoseconds retry)
      : client_(client), queue_(1) {
    core::Result<core::Thread> thread = core::StartThread(
        [this, &client, retry] { scheduleEventDurable(client, queue_, retry, done_); });
    if (thread.ok()) {
      thread_ = std::move(thread).value();
    } else {
      log::Warnln("events: posted without retries:", thread.error().message());
    }
  }
  ~DurableSender() { Stop(); }
  void Send(api::Event ev) {
    if (thread_.joinable()) {
      queue_.Send(std::move(ev));
    } else {
      (void)sendEventToAPI(client_, ev);
    }
  }
  void Stop() {
    // Stop runs twice in a normal run, from ReportEvents and then from the destructor; the second
    // call finds nothing to join.
    if (!thread_.joinable()) return;
    queue_.Close();
    done_.Recv();  // returns once the sender closes it
    thread_.join();
  }

 private:
  api::EventClient& client_;
  EventChan queue_;
  DoneChan done_{0};
  core::Thread thread_;
};

}  // namespace

void ReportEvents(api::EventClient& client, EventChan& events, ticker::TickChan& ticks,
                  std::chrono::nanoseconds period, const std::shared_ptr<DoneChan>& done,
                  const Policy& policy) {
  std::map<std::string, EventReport> pending;
  std::optional<DurableSender> durable;
  if (policy.AnyDurable()) durable.emplace(client, policy.DurableRetryInterval());

  auto sendDurable = [&](api::Event ev) {
    if (!durable) throw core::ProgrammingError("Event registered after ReportEvents");
    durable->Send(std::move(ev));
  };

  bool eventsOpen = true;
  for (;;) {
    api::Event ev;
    bool evOk = false;
    ticker::Tick tick;
    bool tickOk = false;
    // A closed queue would be ready on every pass, so after the close nullptr takes it out of the
    // choice and the loop waits for ticks alone.
    int which = core::Select(core::OnRecv(eventsOpen ? &events : nullptr, ev, evOk),
                             core::OnRecv(&ticks, tick, tickOk));
    if (which == 0) {
      if (!evOk) {
        eventsOpen = false;
      } else if (policy.Throttled(ev.Type)) {
        // A type in both sets is held here first and goes to the durable sender at a tick.
        pending[ev.Type].event = std::move(ev);
      } else if (policy.Durable(ev.Type)) {
        sendDurable(std::move(ev));
      } else {
        sendEventToAPI(client, std::move(ev));
      }
      continue;
    }
    const bool closed = !tickOk;
    for (auto& [type, report] : pending) {
      // The comparison is strict: with a 60 s period and a last send at 100 s, a tick at 160 s is
      // not yet due, but one at 161 s is.
      if (report.event && (closed || !report.lastSent || tick - *report.lastSent > period)) {
        if (policy.Durable(type)) {
          sendDurable(*report.event);
        } else {
          sendEventToAPI(client, *report.event);
        }
        report.lastSent = closed ? ticker::Tick() : tick;
      }
      report.event.reset();
    }
    if (closed) break;
  }
  // Stopping comes before closing done, so whoever waits on done knows the sender thread has
  // ended.
  if (durable) durable->Stop();
  if (done) done->Close();
}

}  // namespace plx::eventreporter
