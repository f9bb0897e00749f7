// Request overhead of a small POST over a kept-alive loopback connection: through the
// process-wide transport alone, through the API client (JSON + gzip + headers +
// statistics), and with a pre-compressed series body; a plain HTTP client of the test
// server's library is the baseline.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "http/testing/loopback_server.h"
#include "http/transport.h"

namespace {

using plx::testing::LoopbackServer;

// One server for every benchmark: answers any POST with 200 and no body.
LoopbackServer& Server() {
  static LoopbackServer* server = [] {
    auto* s = new LoopbackServer;
    s->http().set_keep_alive_max_count(1 << 30);
    s->http().set_keep_alive_timeout(60);
    s->http().Post(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    s->Start();
    plx::api::SetBaseURL(s->Url() + "/api");
    return s;
  }();
  return *server;
}

void BM_TransportSmallPost(benchmark::State& state) {
  plx::http::Request req;
  req.method = "POST";
  req.url = Server().Url() + "/api/v2/events";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::string(100, 'x');
  req.timeout = std::chrono::seconds(10);
  for (auto _ : state) {
    plx::http::Outcome out = plx::http::Do(req);
    if (!out.error.ok() || out.response->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_TransportSmallPost)->UseRealTime();

void BM_ClientSmallJsonPost(benchmark::State& state) {
  Server();
  auto client = plx::api::NewClient("bench-token");
  plx::api::Event e;
  e.Type = "Agent Startup";
  e.Level = "info";
  e.Message = "plx-aggregator starting version 1.0.0";
  nlohmann::ordered_json body = e;
  for (auto _ : state) {
    plx::api::ApiResult r = client->makeRequest("POST", "/events", {}, body, {});
    if (!r.ok()) state.SkipWithError(r.error.message().c_str());
  }
}
BENCHMARK(BM_ClientSmallJsonPost)->UseRealTime();

void BM_ClientCompressedSeriesPost(benchmark::State& state) {
  Server();
  auto client = plx::api::NewClient("bench-token");
  plx::payload::Payload p = {{42, {{"agents.plx_aggregator.beacon", 1700000040, {{0, 1}}}}}};
  std::string packed = client->Metrics.GetSeriesCompressed(p).value();
  for (auto _ : state) {
    plx::api::ApiResult r = client->Metrics.AddSeriesCompressed(packed);
    if (!r.ok()) state.SkipWithError(r.error.message().c_str());
  }
  state.counters["body_bytes"] = static_cast<double>(packed.size());
}
BENCHMARK(BM_ClientCompressedSeriesPost)->UseRealTime();

void BM_BaselineHttplibClientSmallPost(benchmark::State& state) {
  httplib::Client cli("127.0.0.1", Server().port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  std::string body(100, 'x');
  for (auto _ : state) {
    auto res = cli.Post("/api/v2/events", body, "application/json");
    if (!res || res->status != 200) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_BaselineHttplibClientSmallPost)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
