#include "http/net_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "http/ca_roots.h"

namespace plx::http {
namespace {

using ::testing::HasSubstr;
using Kind = proxy::Route::Kind;

proxy::Getenv EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The route a request would take: "direct", "http <addr> <user>", "socks5 <addr> <user>",
// or the error text.
std::string RouteFor(const std::string& uri, const std::string& scheme, const std::string& host,
                     uint16_t port, std::map<std::string, std::string> env = {}) {
  NetOptions o;
  o.proxy_uri = uri;
  auto s = BuildNetSettings(o, EnvOf(std::move(env)));
  if (!s.ok()) return "setup: " + s.error().message();
  auto r = s->choose_proxy(scheme, host, port);
  if (!r.ok()) return "request: " + r.error().message();
  switch (r->kind) {
    case Kind::kDirect:
      return "direct";
    case Kind::kHttp:
      return "http " + r->addr + " " + r->user + ":" + r->password;
    case Kind::kSocks5:
      return "socks5 " + r->addr + " " + r->user + ":" + r->password;
  }
  return "?";
}

TEST(NetSetupTest, ProxyUriChoosesTheRoute) {
  struct Case {
    std::string uri;
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"", "api.example", "direct"},
      {"http://u:p@web:3128", "api.example", "http web:3128 u:p"},
      {"http://web", "api.example", "http web:80 :"},
      {"http://web:3128", "169.254.169.254", "direct"},
      {"http://web:3128", "169.2540.1.1", "http web:3128 :"},
      {"socks5://u:p@sockshost", "api.example", "socks5 sockshost:1080 u:p"},
      {"socks://sockshost:1081", "10.0.0.1", "socks5 sockshost:1081 :"},
      {"https://web:3128", "api.example", "setup: proxy: unknown scheme: https"},
      {"ftp://web", "api.example", "setup: unknown scheme ftp"},
      {"socks5://h:0", "api.example", "setup: proxy: invalid port in h:0"},
      {"socks5://u:pw@h:x", "api.example",
       "setup: invalid URL \"socks5://u:xxxxx@h:x\": invalid port \":x\" after host"},
      {"socks5://h", std::string(256, 'n'),
       "request: proxy: destination hostname too long: " + std::string(256, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(RouteFor(c.uri, "https", c.host, 443), c.want);
  }
}

TEST(NetSetupTest, AutoTakesSocksFromTheEnvironmentThenTheHttpVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string scheme, host;
    std::string want;
  };
  const Case cases[] = {
      {"nothing set", {}, "https", "api.example", "direct"},
      {"socks from ALL_PROXY",
       {{"ALL_PROXY", "s:1081"}},
       "https",
       "api.example",
       "socks5 s:1081 :"},
      {"socks wins over http",
       {{"SOCKS_SERVER", "s:1"}, {"HTTPS_PROXY", "w:3128"}},
       "https",
       "api.example",
       "socks5 s:1 :"},
      {"https variable", {{"HTTPS_PROXY", "w:3128"}}, "https", "api.example", "http w:3128 :"},
      {"lower case",
       {{"https_proxy", "http://u:p@w:3128"}},
       "https",
       "api.example",
       "http w:3128 u:p"},
      {"http requests use HTTP_PROXY",
       {{"HTTPS_PROXY", "w:1"}, {"HTTP_PROXY", "v:2"}},
       "http",
       "api.example",
       "http v:2 :"},
      {"never loopback", {{"HTTPS_PROXY", "w:1"}}, "https", "127.0.0.1", "direct"},
      {"never localhost", {{"HTTPS_PROXY", "w:1"}}, "https", "LocalHost", "direct"},
      {"never ::1", {{"HTTPS_PROXY", "w:1"}}, "https", "::1", "direct"},
      {"NO_PROXY domain",
       {{"HTTPS_PROXY", "w:1"}, {"NO_PROXY", "example"}},
       "https",
       "api.example",
       "direct"},
      {"NO_PROXY dotted: subdomains only",
       {{"HTTPS_PROXY", "w:1"}, {"NO_PROXY", ".example"}},
       "https",
       "example",
       "http w:1 :"},
      {"NO_PROXY network",
       {{"HTTPS_PROXY", "w:1"}, {"no_proxy", "10.0.0.0/8"}},
       "https",
       "10.2.3.4",
       "direct"},
      {"NO_PROXY with another port",
       {{"HTTPS_PROXY", "w:1"}, {"NO_PROXY", "api.example:80"}},
       "https",
       "api.example",
       "http w:1 :"},
      {"NO_PROXY star",
       {{"HTTPS_PROXY", "w:1"}, {"NO_PROXY", "*"}},
       "https",
       "api.example",
       "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RouteFor("auto", c.scheme, c.host, c.scheme == "https" ? 443 : 80, c.env), c.want);
  }
}

TEST(NetSetupTest, FixedTimeOutsAndTrust) {
  NetOptions o;
  o.skip_certs = true;
  auto s = BuildNetSettings(o);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->connect_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s->response_header_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s->keep_alive, std::chrono::milliseconds(22500));
  EXPECT_EQ(s->max_idle, std::chrono::seconds(180));
  EXPECT_EQ(s->default_timeout, std::chrono::seconds(60));
  EXPECT_TRUE(s->insecure_skip_verify);
  EXPECT_TRUE(s->ca_pem.empty());  // the system's roots
}

TEST(NetSetupTest, BuiltInRootsAreLoadedOnceAndParse) {
  auto count = CountPemCertificates(BuiltinRootCas());
  ASSERT_TRUE(count.ok()) << count.error().message();
  EXPECT_GE(count.value(), 100);
  NetOptions o;
  o.override_os_certs = true;
  for (int i = 0; i < 3; ++i) {
    auto s = BuildNetSettings(o);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->ca_pem, BuiltinRootCas());
  }
  EXPECT_EQ(CaRootLoads(), 1);
}

TEST(NetSetupTest, PemWithoutCertificatesIsInvalid) {
  for (std::string_view pem : {std::string_view(""), std::string_view("not a certificate\n"),
                               std::string_view("-----BEGIN CERTIFICATE-----\nAAAA\n"
                                                "-----END CERTIFICATE-----\n")}) {
    auto r = CountPemCertificates(pem);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid PEM");
  }
}

}  // namespace
}  // namespace plx::http
