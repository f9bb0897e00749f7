// Client: the agent's one client of the monitoring service's HTTPS API. Every endpoint
// goes through makeRequest, which composes the URL (base URL, version segment, path,
// query sorted by name), sends JSON bodies gzip-compressed, passes pre-built streams
// through, refuses redirects, enforces a total time-out, turns statuses above 299 into
// errors, decodes or drains the answer and counts requests and body bytes per endpoint.
//
// Ownership: NewClient returns a shared client that is also kept in the package's client
// list for GetStats; clients live until the process ends. The service handles (Agents,
// Events, Metrics) refer back to their client and live inside it.
// Threads: Headers, the settings (SetCompressionLevel, SetReadOnly, SetTimeout, SetLogger)
// and the package's base URL and version segment are written during set-up only and read
// concurrently afterwards. makeRequest and GetStats are safe from any number of threads.
// Errors: values with the texts of the HTTP layer, the JSON codec, the compressor, or
// "HTTP Status Code: <status> [sending <n> bytes]" and "api-client does not follow HTTP
// redirects". The API token never appears in an error or log text.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/agents.h"
#include "api/answer.h"
#include "api/events.h"
#include "api/metrics.h"
#include "api/types.h"
#include "core/error.h"
#include "core/logger.h"
#include "core/mutex.h"

namespace plx::api {

inline constexpr std::string_view kDefaultBaseURL = "https://api.plexamor.com/api";
inline constexpr std::string_view kDefaultVersionPath = "v2";
inline constexpr std::string_view kClientName = "plexamor-api-client";
inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::chrono::milliseconds kDefaultTimeout{60000};
inline constexpr int kDefaultCompressionLevel = -1;
inline constexpr std::string_view kRedirectRefused = "api-client does not follow HTTP redirects";
// Longest prefix of an unexpected answer body shown in the warning.
inline constexpr size_t kUnexpectedPayloadShown = 50;

// Package settings: the prefix of every request URL and the version segment after it.
void SetBaseURL(std::string url);
std::string BaseURL();
void SetVersionPath(std::string segment);
std::string VersionPath();

struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> per_endpoint;
};

class Client {
 public:
  explicit Client(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sent on every request; each replaces an earlier value of the same name.
  std::map<std::string, std::string> Headers;
  AgentsService Agents{*this};
  EventsService Events{*this};
  MetricsService Metrics{*this};

  void SetCompressionLevel(int level) { compressionLevel_ = level; }
  int CompressionLevel() const { return compressionLevel_; }
  void SetReadOnly(bool on) { readOnly_ = on; }
  // The total time of one exchange (connect, send, receive); 60 s at creation.
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  // Receives the warnings about unexpected answers; not owned, must outlive the client's
  // use (null: none).
  void SetLogger(core::Logger* log) { log_ = log; }

  // The one request routine. `path` begins with "/" and may carry a query string already.
  ApiResult makeRequest(const std::string& method, const std::string& path, const Query& query,
                        Body body, const Out& out);

  Stats GetStats() const;

 private:
  void Count(const std::string& path, uint64_t sent);

  std::string token_;
  std::chrono::milliseconds timeout_ = kDefaultTimeout;
  int compressionLevel_ = kDefaultCompressionLevel;
  bool readOnly_ = false;
  core::Logger* log_ = nullptr;

  mutable core::Mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_ PLX_GUARDED_BY(statsMux_);
  uint64_t requestCount_ PLX_GUARDED_BY(statsMux_) = 0;
};

// Builds a client and appends it to the package's client list.
std::shared_ptr<Client> NewClient(std::string token);

// The sum of GetStats over every client made by NewClient; per-endpoint maps merged.
Stats GetStats();

// The statistics key of a path: its first segment, or "_" when there is none.
std::string EndpointKey(std::string_view path);

// The query string of a query map: empty, or "?" and the form-encoded pairs sorted by name.
std::string EncodeQuery(const Query& query);

}  // namespace plx::api
