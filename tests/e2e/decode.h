// Reading back what the agent delivered, for the end-to-end tests: the series the API
// stand-in stored (one host's record of the metrics payload per line) and the archive
// objects in the object store (gzip of one JSON object holding the endpoint, the token,
// the host id and the series). Pure functions over caller-owned text; errors are values.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "payload/records.h"

namespace plx::e2e {

// The stand-in's store: every non-empty line is one HostMetrics object in the payload's
// JSON form. Errors name the line ("line 3: ...").
core::Result<payload::Payload> ParseStoredSeries(std::string_view text);

struct ArchiveObject {
  std::string endpoint;
  std::string token;
  uint64_t osHostId = 0;
  payload::Payload metrics;
};

// One archive object as stored: its gzip bytes.
core::Result<ArchiveObject> DecodeArchiveObject(std::string_view gzipped);

// A metric of one host.
using SeriesKey = std::pair<uint64_t, std::string>;
// One delivered point: the second it stands for and its value.
struct TimedValue {
  uint32_t ts = 0;
  double y = 0;
  friend bool operator==(const TimedValue&, const TimedValue&) = default;
};
// "(ts, y)", for test failure messages.
void PrintTo(const TimedValue& v, std::ostream* os);
// Every point of every series per host and name, in delivery order, each at its series'
// start plus its offset. A point delivered twice appears twice.
std::map<SeriesKey, std::vector<TimedValue>> PointsByKey(const payload::Payload& p);

// The sum of the values of every point of one metric.
double SumOf(const payload::Payload& p, uint64_t host, std::string_view name);

// What breaks the per-minute shape of a series (a start that is not a whole minute, an
// offset that leaves the minute); empty when every series keeps to its minute.
std::string MinuteShapeFault(const payload::Payload& p);

}  // namespace plx::e2e
