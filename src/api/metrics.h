// The metric series endpoint: MetricsService posts payloads to POST "/metrics/series" and
// packs and unpacks payloads at its client's compression level.
//
// A byte string is an already compressed payload and travels unchanged, with its length
// declared; records are encoded as JSON and compressed by the client.
// Ownership: a MetricsService refers to its Client and lives inside it.
// Threads: every operation is safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "api/types.h"
#include "core/error.h"
#include "payload/records.h"

namespace plx::api {

class Client;

inline constexpr std::string_view kSeriesPath = "/metrics/series";

class MetricsService {
 public:
  explicit MetricsService(Client& client) : client_(client) {}

  ApiResult AddSeriesCompressed(std::string compressed);
  ApiResult AddSeriesCompressed(const payload::Payload& records);

  // Bound to the client's compression level; exact inverses of each other.
  core::Result<std::string> GetSeriesCompressed(const payload::Payload& records) const;
  core::Result<payload::Payload> UncompressSeries(std::string_view bytes) const;

 private:
  Client& client_;
};

}  // namespace plx::api
