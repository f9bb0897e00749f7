// The agent's two HTTP clients (the API client and the object-store client) under every
// proxy mode of the network set-up, against real proxies on 127.0.0.1: microsocks for
// SOCKS5 (with and without user name and password) and tinyproxy for HTTP CONNECT. The
// proxies bind their outgoing connections to 127.0.0.3, so the HTTPS server knows from a
// request's source address whether it came through the proxy (127.0.0.3) or straight from
// the client (127.0.0.1).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "api/agents.h"
#include "api/client.h"
#include "archive/s3.h"
#include "http/net_setup.h"
#include "http/testing/loopback_server.h"
#include "http/testing/peer.h"

namespace plx::http {
namespace {

using plx::testing::FreePort;
using plx::testing::LoopbackServer;
using plx::testing::Peer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

constexpr const char* kProxySource = "127.0.0.3";
constexpr const char* kClientSource = "127.0.0.1";
constexpr const char* kCheckInPath = "/api/v2/hosts/42/agents/plx-aggregator/checkin";
constexpr const char* kObjectKey = "/host-42/1700000040.json.gz";
constexpr const char* kObjectPath = "/plx-archive/host-42/1700000040.json.gz";

enum class Proxy { kNone, kSocks, kSocksWithLogin, kHttp };

// Starts the proxy program of `kind` on `port`; null for kNone.
std::unique_ptr<Peer> StartProxy(Proxy kind, int port, const std::string& dir) {
  std::string p = std::to_string(port);
  switch (kind) {
    case Proxy::kNone:
      return nullptr;
    case Proxy::kSocks:
      return std::make_unique<Peer>(
          "microsocks", std::vector<std::string>{"-i", "127.0.0.1", "-p", p, "-b", kProxySource},
          port);
    case Proxy::kSocksWithLogin:
      return std::make_unique<Peer>(
          "microsocks",
          std::vector<std::string>{"-i", "127.0.0.1", "-p", p, "-b", kProxySource, "-u", "agent",
                                   "-P", "s3cret"},
          port);
    case Proxy::kHttp: {
      std::ofstream conf(dir + "/tinyproxy.conf");
      conf << "Port " << p << "\nListen 127.0.0.1\nBind " << kProxySource
           << "\nTimeout 30\nAllow 127.0.0.1\nMaxClients 10\nLogLevel Info\n";
      conf.close();
      return std::make_unique<Peer>(
          "tinyproxy", std::vector<std::string>{"-d", "-c", dir + "/tinyproxy.conf"}, port);
    }
  }
  return nullptr;
}

std::string ProgramOf(Proxy kind) {
  return kind == Proxy::kHttp ? "tinyproxy" : "microsocks";
}

class ProxiedClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cert = plx::testing::MakeTestCert();
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    cert_ = cert.value();
    dir_ = cert_.dir;
    server_ = std::make_unique<LoopbackServer>(cert_.cert_file, cert_.key_file);
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.emplace_back(req.path, req.remote_addr);
      res.status = 200;
      res.set_content("{}", "application/json");
    };
    server_->http().Post(R"(/.*)", record);
    server_->http().Put(R"(/.*)", record);
    ASSERT_GT(server_->Start(), 0);
    api::SetBaseURL(server_->Url() + "/api");
  }
  void TearDown() override {
    SetTransport(TransportSettings{});
    server_.reset();
    plx::testing::RemoveTestCert(cert_);
  }
  // The set-up as start-up makes it for `proxy_uri` and `env`, trusting the test server.
  void Prepare(const std::string& proxy_uri, std::map<std::string, std::string> env = {}) {
    NetOptions o;
    o.proxy_uri = proxy_uri;
    auto s = BuildNetSettings(o, [env](const char* name) -> std::string {
      auto it = env.find(name);
      return it == env.end() ? "" : it->second;
    });
    ASSERT_TRUE(s.ok()) << s.error().message();
    s->ca_pem = cert_.cert_pem;
    SetTransport(std::move(s.value()));
  }
  // One request of each client: a check-in and an archive upload.
  std::pair<core::Error, core::Error> RequestBoth() {
    auto client = api::NewClient("api-t0ken");
    api::ApiResult checkin =
        client->Agents.CheckIn(42, "plx-aggregator", 1234, "1.0.0", 100, "abc", 200, {});
    archive::Region region = archive::RegionNamed("us-east-1");
    region.Name = "local";
    region.S3Endpoint = server_->Url();
    archive::S3 s3(archive::Auth{"AKID", "s3-secret"}, region);
    archive::PutResult put =
        s3.GetBucket("plx-archive").Put(kObjectKey, "payload", "application/gzip", "private");
    return {checkin.error, put.error};
  }
  std::vector<std::pair<std::string, std::string>> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    auto out = seen_;
    seen_.clear();
    return out;
  }

  plx::testing::TestCert cert_;
  std::string dir_;
  std::unique_ptr<LoopbackServer> server_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;  // path, source address
};

TEST_F(ProxiedClientsTest, BothClientsGoThroughTheProxyOfEveryMode) {
  struct Case {
    const char* name;
    Proxy proxy;
    // "{port}" stands for the proxy's port.
    std::string proxy_uri;
    std::map<std::string, std::string> env;
    const char* source;
  } cases[] = {
      {"direct", Proxy::kNone, "", {}, kClientSource},
      {"socks5 without login", Proxy::kSocks, "socks5://127.0.0.1:{port}", {}, kProxySource},
      {"socks with login",
       Proxy::kSocksWithLogin,
       "socks://agent:s3cret@127.0.0.1:{port}",
       {},
       kProxySource},
      {"auto, socks from ALL_PROXY",
       Proxy::kSocks,
       "auto",
       {{"ALL_PROXY", "127.0.0.1:{port}"}},
       kProxySource},
      {"auto, socks from SOCKS_SERVER with login",
       Proxy::kSocksWithLogin,
       "auto",
       {{"SOCKS_SERVER", "socks5://agent:s3cret@127.0.0.1:{port}"}},
       kProxySource},
      {"http CONNECT", Proxy::kHttp, "http://127.0.0.1:{port}", {}, kProxySource},
  };
  auto with_port = [](std::string s, int port) {
    size_t at = s.find("{port}");
    if (at != std::string::npos) s.replace(at, 6, std::to_string(port));
    return s;
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    int port = FreePort();
    std::unique_ptr<Peer> peer = StartProxy(c.proxy, port, dir_);
    if (peer) {
      ASSERT_EQ(peer->Problem(ProgramOf(c.proxy)), "");
    }
    for (auto& [name, value] : c.env) value = with_port(value, port);
    Prepare(with_port(c.proxy_uri, port), c.env);

    auto [checkin, put] = RequestBoth();
    EXPECT_TRUE(checkin.ok()) << checkin.message();
    EXPECT_TRUE(put.ok()) << put.message();
    EXPECT_THAT(Seen(), ElementsAre(Pair(kCheckInPath, c.source), Pair(kObjectPath, c.source)));
    if (c.proxy == Proxy::kHttp) {
      std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server_->port());
      EXPECT_THAT(peer->Log(), HasSubstr(tunnel));
    }
  }
}

TEST_F(ProxiedClientsTest, AWrongPasswordStopsBothClientsAtTheProxy) {
  int port = FreePort();
  std::unique_ptr<Peer> peer = StartProxy(Proxy::kSocksWithLogin, port, dir_);
  ASSERT_EQ(peer->Problem("microsocks"), "");
  std::string at = "127.0.0.1:" + std::to_string(port);
  struct {
    std::string uri;
    std::string message;
  } cases[] = {
      {"socks5://agent:wrong@" + at,
       "proxy: SOCKS5 proxy at " + at + " rejected username/password"},
      {"socks5://" + at, "proxy: SOCKS5 proxy at " + at + " requires authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Prepare(c.uri);
    auto [checkin, put] = RequestBoth();
    EXPECT_THAT(checkin.message(), HasSubstr(c.message));
    EXPECT_THAT(put.message(), HasSubstr(c.message));
    // Neither the API token nor the object-store secret shows in the errors.
    EXPECT_THAT(checkin.message(), ::testing::Not(HasSubstr("api-t0ken")));
    EXPECT_THAT(put.message(), ::testing::Not(HasSubstr("s3-secret")));
    EXPECT_TRUE(Seen().empty());
  }
}

}  // namespace
}  // namespace plx::http
