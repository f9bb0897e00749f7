/*
 * Computes listener rates from a sliding list of timed totals, and serialises the collected
 * figures into one line of JSON. Sample appends totals and drops old ones, while Rates compares
 * the caller's current totals with a stored sample; both take the same lock. StatusDocument works
 * only from the figures it is given, so rates and down time must be worked out before it is
 * called.
 */
#include "status/status_report.h"

#include <nlohmann/json.hpp>

namespace plx::status {
namespace {

// A total that went backwards gives 0 rather than a wrapped unsigned difference. From 100 to 400
// over 60 seconds is 5 per second.
double PerSecond(uint64_t from, uint64_t to, double seconds) {
  return to >= from ? static_cast<double>(to - from) / seconds : 0;
}

}  // namespace

// Calls must come with rising times, since both the trimming here and the search in Rates rely on
// the oldest sample being in front.
void InputRates::Sample(Time now, std::vector<ingest::ListenerCounts> totals) {
  core::MutexLock lk(mu_);
  samples_.emplace_back(now, std::move(totals));
  // Keep one sample older than the window, so that a full minute can always be measured.
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) samples_.pop_front();
}

std::vector<ListenerRate> InputRates::Rates(
    Time now, const std::vector<ingest::ListenerCounts>& totals) const {
  // Starts as all zeros, which is what the early returns below hand back when no rate can be
  // measured.
  std::vector<ListenerRate> rates(totals.size());
  core::MutexLock lk(mu_);
  const std::pair<Time, std::vector<ingest::ListenerCounts>>* from = nullptr;
  // The samples run from old to new, so the first one inside the window gives the longest span to
  // measure.
  for (const auto& s : samples_) {
    if (now - s.first <= kRateWindow) {
      from = &s;
      break;
    }
  }
  if (from == nullptr) return rates;
  const double seconds = std::chrono::duration<double>(now - from->first).count();
  // A very short span would blow a few packets up into a large rate. The size check keeps the
  // index loop below inside both lists.
  if (seconds < 0.5 || from->second.size() != totals.size()) return rates;
  for (size_t i = 0; i < totals.size(); ++i) {
    rates[i].receivedPerSecond = PerSecond(from->second[i].received, totals[i].received, seconds);
    rates[i].observationsPerSecond =
        PerSecond(from->second[i].observations, totals[i].observations, seconds);
  }
  return rates;
}

// The last test keeps the unsigned subtraction from wrapping. With the last success at uptime 100
// and a failed last post, uptime 160 gives 60.
uint32_t ApiDownSeconds(const LastSend& last, uint32_t lastSuccessUptime, uint32_t uptimeNow) {
  if (!last.any || last.ok || uptimeNow < lastSuccessUptime) return 0;
  return uptimeNow - lastSuccessUptime;
}

std::string StatusDocument(const StatusFigures& f) {
  using nlohmann::json;
  json listeners = json::array();
  double observationsPerSecond = 0;
  for (const ListenerFigures& l : f.listeners) {
    listeners.push_back({{"name", l.name},
                         {"address", l.address},
                         {"received", l.totals.received},
                         {"observations", l.totals.observations},
                         {"receivedPerSecond", l.rate.receivedPerSecond},
                         {"observationsPerSecond", l.rate.observationsPerSecond}});
    observationsPerSecond += l.rate.observationsPerSecond;
  }
  json lastSend = {{"result", !f.lastSend.any ? "none" : f.lastSend.ok ? "ok" : "error"}};
  // Before the first post there is no "time" key, and "error" appears only after a failure; the
  // client tests for these keys before printing them.
  if (f.lastSend.any) {
    lastSend["time"] = f.lastSend.unixTime;
    if (!f.lastSend.ok) lastSend["error"] = f.lastSend.error;
  }
  json tasks = json::array();
  for (const api::AgentTaskStatus& t : f.tasks) {
    tasks.push_back({{"name", t.Name}, {"state", t.Status}, {"message", t.Event}, {"time", t.Ts}});
  }
  json doc = {{"version", f.version},
              {"build", f.build},
              {"hostId", f.hostId},
              {"uptimeSeconds", f.uptimeSeconds},
              {"time", f.unixTime},
              {"listeners", listeners},
              {"observationsPerSecond", observationsPerSecond},
              {"accumulatorKeys", f.accumulatorKeys},
              {"pendingUnits", f.pendingUnits},
              {"backlogLimit", f.backlogLimit},
              {"backlogCapacity", f.backlogCapacity},
              {"lastSend", lastSend},
              {"retries", f.retries},
              {"apiDownSeconds", f.apiDownSeconds},
              {"tasks", tasks},
              {"restarts", f.restarts},
              {"droppedTicks", f.droppedTicks}};
  // dump() without an indent escapes line breaks inside strings, so the added newline is the only
  // one in the answer.
  return doc.dump() + "\n";
}

}  // namespace plx::status
