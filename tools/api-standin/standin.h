// StandIn: a local stand-in for the monitoring service's API, on loopback only. It answers
// every endpoint the agent calls (metric series, events, check-in, configuration get and
// report, profiles), decodes what arrives (gzip, JSON) and writes one readable line per
// request; it can store received series as JSON lines and be told to answer an endpoint
// with a given status or after a delay, or to refuse bodies above a size.
//
// Endpoints are matched on the path after the version segment ("/v2"), whatever prefix the
// base URL has. Failure and delay rules name such a path, where "*" stands for one path
// segment ("/hosts/*/agents/*/checkin").
// Ownership: the caller owns the StandIn; Stop (or the destructor) ends delays at once,
// stops the server and joins its thread.
// Threads: requests are served on the server's worker threads; Count and the line sink
// may be used from any thread. The API token is never printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace httplib {
class Server;
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace plx::standin {

inline constexpr char kDefaultHost[] = "127.0.0.1";
inline constexpr char kVersionSegment[] = "/v2";
inline constexpr char kSeriesFile[] = "series.jsonl";
// Received profiles, under the store folder: <type>-<n>.pb.gz, n counting from 1.
inline constexpr char kProfileDir[] = "profiles";

struct Rule {
  std::string pattern;  // an endpoint path, "*" for one segment
  int status = 0;
  std::chrono::milliseconds delay{0};
};

struct Options {
  std::string host = kDefaultHost;  // a loopback address
  int port = 0;                     // 0: any free port
  std::vector<Rule> fail;           // answer with this status instead
  std::vector<Rule> delay;          // wait this long before answering
  std::string store_dir;            // append received series to <dir>/series.jsonl, profiles
                                    // to <dir>/profiles/
  int64_t max_body = 0;      // refuse request bodies larger than this on the wire or inflated
                             // with 413; 0: no limit
  std::string agent_config;  // JSON object answered to configuration requests
  bool quiet = false;        // no per-request lines
};

// Reads the command line (argv[0] excluded). Errors name the offending argument.
core::Result<Options> ParseArgs(const std::vector<std::string>& args);
std::string Usage();

// "70s", "500ms", "2m", "1h" (whole numbers).
core::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Whether an endpoint path matches a rule pattern.
bool PathMatches(std::string_view pattern, std::string_view path);

class StandIn {
 public:
  using LineSink = std::function<void(const std::string& line)>;

  // Lines go to `sink` (standard output when empty).
  explicit StandIn(Options options, LineSink sink = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Binds and starts serving; returns the port or an error.
  core::Result<int> Start();
  void Stop();
  // The base URL for the agent's api-uri option: "http://<host>:<port>/api".
  std::string BaseUrl() const;
  // Requests answered so far per endpoint kind ("series", "events", "checkin",
  // "config", "config-report", "profile", "unknown").
  int Count(const std::string& kind) const;

 private:
  struct Outcome {
    int status = 200;
    std::string kind = "unknown";
    std::string summary;
    std::string answer;  // JSON answer body; empty for none
  };
  // `read` takes the request body (inflated); null for requests that carry none.
  void Handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* read);
  // Fills `o` (whose kind names the endpoint once known); throws the JSON library's
  // error for a body whose members have the wrong types.
  void Serve(const std::string& method, const std::string& endpoint, const std::string& body,
             Outcome& o);
  Outcome Series(const std::string& body);
  // Writes a received profile's bytes (base64 in the body) into the store.
  void StoreProfile(const std::string& type, const std::string& base64, Outcome& o);
  const Rule* Find(const std::vector<Rule>& rules, const std::string& endpoint) const;
  bool Sleep(std::chrono::milliseconds d);
  void Emit(const std::string& line);

  Options options_;
  LineSink sink_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable core::Mutex mu_;  // also serialises appends to the series file
  core::CondVar stopping_cv_;
  bool stopping_ PLX_GUARDED_BY(mu_) = false;
  std::map<std::string, int> counts_ PLX_GUARDED_BY(mu_);
  int profiles_ PLX_GUARDED_BY(mu_) = 0;
};

}  // namespace plx::standin
