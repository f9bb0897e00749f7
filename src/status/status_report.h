// The status document the agent answers on its status socket, and the input rates it
// shows. InputRates keeps one sample of every listener's totals per second for the last
// minute; a rate is the growth from the oldest sample of that minute to the totals now,
// over the time between them (zero until a second sample exists).
// StatusDocument turns the figures into the JSON object plx-status reads; its keys are
// the exchange's contract.
// Threads: InputRates is safe from any task (a short lock); the rest are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "api/records.h"
#include "core/mutex.h"
#include "ingest/server.h"
#include "status/agent_stats.h"

namespace plx::status {

// The window rates are measured over.
inline constexpr std::chrono::seconds kRateWindow{60};

struct ListenerRate {
  double receivedPerSecond = 0;
  double observationsPerSecond = 0;
};

class InputRates {
 public:
  using Time = std::chrono::steady_clock::time_point;

  void Sample(Time now, std::vector<ingest::ListenerCounts> totals) PLX_EXCLUDES(mu_);
  // One rate per listener of `totals` (in the order they were sampled).
  std::vector<ListenerRate> Rates(Time now, const std::vector<ingest::ListenerCounts>& totals) const
      PLX_EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::deque<std::pair<Time, std::vector<ingest::ListenerCounts>>> samples_ PLX_GUARDED_BY(mu_);
};

struct ListenerFigures {
  std::string name;     // "text", "binary", "unix"
  std::string address;  // as configured
  ingest::ListenerCounts totals;
  ListenerRate rate;
};

struct StatusFigures {
  std::string version;
  std::string build;
  uint64_t hostId = 0;
  uint32_t uptimeSeconds = 0;
  int64_t unixTime = 0;
  std::vector<ListenerFigures> listeners;
  uint64_t accumulatorKeys = 0;
  uint64_t pendingUnits = 0;
  int64_t backlogLimit = 0;
  int64_t backlogCapacity = 0;
  LastSend lastSend;
  uint64_t retries = 0;
  // Seconds since the last successful post (or the start) while the last post failed.
  uint32_t apiDownSeconds = 0;
  std::vector<api::AgentTaskStatus> tasks;
  std::map<std::string, uint64_t> restarts;
  uint64_t droppedTicks = 0;
};

// Seconds the API has been down: since `lastSuccessUptime` (0: the start) when the last
// post failed, else 0.
uint32_t ApiDownSeconds(const LastSend& last, uint32_t lastSuccessUptime, uint32_t uptimeNow);

std::string StatusDocument(const StatusFigures& f);

}  // namespace plx::status
