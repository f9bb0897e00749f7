/*
 * Turns delivered bytes back into payload records and reduces those records to values a test can
 * compare. Both decoders pass the series to the same payload JSON reader and stop at the first
 * error, so a caller gets a complete result or none. The other functions walk hosts, then series,
 * then points, and keep no state between calls.
 */
#include "e2e/decode.h"

#include <nlohmann/json.hpp>

#include "compress/gzip.h"
#include "core/json_parse.h"
#include "payload/json_reader.h"

namespace plx::e2e {

core::Result<payload::Payload> ParseStoredSeries(std::string_view text) {
  payload::Payload out;
  size_t lineNo = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // Without a newline, end is npos and the line above took all the rest. The text must then be
    // emptied here, since npos + 1 wraps to 0 and would repeat that line forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before the empty check, so skipped lines still keep error numbers in step with the
    // text.
    ++lineNo;
    if (line.empty()) continue;
    // A line is the payload array of one record without its brackets.
    auto one = payload::ParsePayloadJson("[" + std::string(line) + "]");
    if (!one.ok()) return one.error().Wrap("line " + std::to_string(lineNo));
    // The added brackets also make a valid array of a line like {"host":2},{"host":3}, which
    // parses as two records.
    if (one.value().size() != 1)
      return core::Error("line " + std::to_string(lineNo) + ": not one host's record");
    out.push_back(std::move(one.value().front()));
  }
  return out;
}

core::Result<ArchiveObject> DecodeArchiveObject(std::string_view gzipped) {
  auto text = compress::Gunzip(gzipped);
  if (!text.ok()) return text.error();
  auto doc = core::ParseJson(text.value());
  if (!doc.ok()) return doc.error();
  const nlohmann::json& j = doc.value();
  if (!j.is_object()) return core::Error("archive object is not a JSON object");
  // Presence comes first because operator[] on a const json object requires the key to exist.
  for (const char* key : {"Endpoint", "Token", "OSHostID", "Metrics"})
    if (!j.contains(key)) return core::Error(std::string("archive object lacks ") + key);
  // A negative OSHostID parses as a signed number and is refused here, before get<uint64_t> could
  // wrap it.
  if (!j["Endpoint"].is_string() || !j["Token"].is_string() ||
      !j["OSHostID"].is_number_unsigned() || !j["Metrics"].is_array())
    return core::Error("archive object has members of the wrong type");
  ArchiveObject o;
  o.endpoint = j["Endpoint"].get<std::string>();
  o.token = j["Token"].get<std::string>();
  o.osHostId = j["OSHostID"].get<uint64_t>();
  auto metrics = payload::ParsePayloadJson(j["Metrics"].dump());
  if (!metrics.ok()) return metrics.error();
  o.metrics = std::move(metrics).value();
  return o;
}

std::map<SeriesKey, std::vector<TimedValue>> PointsByKey(const payload::Payload& p) {
  std::map<SeriesKey, std::vector<TimedValue>> out;
  for (const payload::HostMetrics& hm : p)
    for (const payload::MetricSeries& s : hm.Metrics) {
      // The lookup creates the key even when the series has no points, so an empty list still
      // shows that the series arrived.
      auto& points = out[{hm.Host, s.Name}];
      for (const payload::MetricPoint& pt : s.Points) points.push_back({s.StartTs + pt.X, pt.Y});
    }
  return out;
}

void PrintTo(const TimedValue& v, std::ostream* os) {
  *os << "(" << v.ts << ", " << v.y << ")";
}

double SumOf(const payload::Payload& p, uint64_t host, std::string_view name) {
  double sum = 0;
  for (const payload::HostMetrics& hm : p) {
    if (hm.Host != host) continue;
    for (const payload::MetricSeries& s : hm.Metrics)
      if (s.Name == name)
        for (const payload::MetricPoint& pt : s.Points) sum += pt.Y;
  }
  return sum;
}

std::string MinuteShapeFault(const payload::Payload& p) {
  for (const payload::HostMetrics& hm : p)
    for (const payload::MetricSeries& s : hm.Metrics) {
      const std::string who =
          "host " + std::to_string(hm.Host) + " " + s.Name + " at " + std::to_string(s.StartTs);
      if (s.StartTs % 60 != 0) return who + ": start is not a whole minute";
      for (const payload::MetricPoint& pt : s.Points)
        if (pt.X >= 60) return who + ": offset " + std::to_string(pt.X) + " leaves the minute";
    }
  return "";
}

}  // namespace plx::e2e
