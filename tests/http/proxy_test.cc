#include "http/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace plx::http::proxy {
namespace {

using ::testing::HasSubstr;
using Kind = Route::Kind;

core::Result<DialerPtr> FromText(const std::string& text) {
  auto url = ParseUrl(text);
  if (!url.ok()) return url.error();
  return FromURL(url.value(), Direct());
}

TEST(ProxyUrlTest, FromUrlRulesAndTexts) {
  struct Case {
    std::string url;
    std::string error;  // empty: a SOCKS5 dialer at `addr`
    std::string addr;
  };
  const Case cases[] = {
      {"socks5://proxy.example:1081", "", "proxy.example:1081"},
      {"socks://proxy.example", "", "proxy.example:1080"},
      {"SOCKS5://u:p@10.0.0.1", "", "10.0.0.1:1080"},
      {"socks5://[::1]", "", "[::1]:1080"},
      {"socks5://[::1]:9050", "", "[::1]:9050"},
      {"socks5://proxy.example:", "proxy: invalid Host proxy.example::1080", ""},
      {"socks5://proxy.example:0", "proxy: invalid port in proxy.example:0", ""},
      {"socks5://proxy.example:70000", "proxy: invalid port in proxy.example:70000", ""},
      {"socks5://proxy.example:65535", "", "proxy.example:65535"},
      {"https://proxy.example:3128", "proxy: unknown scheme: https", ""},
      {"http://proxy.example", "proxy: unknown scheme: http", ""},
      {"socks5:", "proxy: invalid URL", ""},
      {"socks5:opaque", "proxy: invalid URL", ""},
      {"socks5:///path", "proxy: invalid URL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto d = FromText(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().message();
    auto route = d.value()->Dial("tcp", "api.example:443");
    ASSERT_TRUE(route.ok()) << route.error().message();
    EXPECT_EQ(route->kind, Kind::kSocks5);
    EXPECT_EQ(route->addr, c.addr);
  }
}

TEST(ProxyUrlTest, ParseErrorsNameTheUrlWithoutItsPassword) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"://x", "invalid URL \"://x\": missing protocol scheme"},
      {"no-scheme-here", "invalid URL \"no-scheme-here\": missing protocol scheme"},
      {"socks5://h:12ab", "invalid URL \"socks5://h:12ab\": invalid port \":12ab\" after host"},
      {"socks5://[::1", "invalid URL \"socks5://[::1\": missing ']' in host"},
      {"socks5://u:secret@h o",
       "invalid URL \"socks5://u:xxxxx@h o\": invalid character \" \" in "
       "host name"},
      {"socks5://u:sec%zzret@h", "invalid URL \"socks5://u:xxxxx@h\": invalid URL escape \"%zz\""},
      {"socks5://h\n", "invalid URL \"socks5://h\n\": invalid control character in URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseUrl(c.url);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message(), c.error);
    EXPECT_THAT(u.error().message(), ::testing::Not(HasSubstr("secret")));
  }
  auto u = ParseUrl("socks5://us%40er:p%3Aw@proxy:1080/ignored?q#f");
  ASSERT_TRUE(u.ok()) << u.error().message();
  EXPECT_EQ(u->scheme, "socks5");
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password, "p:w");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->host, "proxy:1080");
}

TEST(Socks5Test, DestinationChecksBeforeAnyByteIsSent) {
  Socks5 d("user", "pw", "proxy:1080", Direct());
  struct Case {
    std::string network;
    std::string address;
    std::string error;
  };
  const std::string long_name(256, 'a');
  const Case cases[] = {
      {"udp", "h:1", "proxy: no support for SOCKS5 proxy connections of type udp"},
      {"tcp", "h", "address h: missing port in address"},
      {"tcp", "h:x", "proxy: failed to parse port number: x"},
      {"tcp", "h:0", "proxy: port number out of range: 0"},
      {"tcp", "h:65536", "proxy: port number out of range: 65536"},
      {"tcp", long_name + ":443", "proxy: destination hostname too long: " + long_name},
      {"tcp4", std::string(255, 'a') + ":443", ""},
      {"tcp6", "[::1]:443", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address.substr(0, 20));
    auto r = d.Dial(c.network, c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value(), (Route{Kind::kSocks5, "proxy:1080", "user", "pw"}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Socks5Test, CredentialsAreOfferedOnlyWhenTheyFitTheirLengthFields) {
  const std::string b255(255, 'u');
  const std::string b256(256, 'u');
  struct Case {
    std::string user, password;
    bool offered;
  };
  const Case cases[] = {
      {"", "", false},    {"", "pw", false},   {"u", "", true},
      {b255, b255, true}, {b256, "pw", false}, {"u", b256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.user.size()) + "/" + std::to_string(c.password.size()));
    Socks5 d(c.user, c.password, "proxy:1080", Direct());
    auto r = d.Dial("tcp", "h:80");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->user, c.offered ? c.user : "");
    EXPECT_EQ(r->password, c.offered ? c.password : "");
  }
}

std::shared_ptr<PerHost> Excluding(const std::string& list) {
  auto socks = std::make_shared<Socks5>("", "", "proxy:1080", Direct());
  auto p = std::make_shared<PerHost>(socks, Direct());
  p->AddFromString(list);
  return p;
}

bool GoesDirect(const Dialer& d, const std::string& address) {
  auto r = d.Dial("tcp", address);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() && r->kind == Kind::kDirect;
}

TEST(PerHostTest, ExclusionListMatching) {
  auto p = Excluding(
      " 10.0.0.0/8, *.internal ,db1,::1,, 10.0.0.0/33, 192.168.1.7, zone.example.,"
      "*.dotted.");
  struct Case {
    std::string address;
    bool direct;
  };
  const Case cases[] = {
      {"10.1.2.3:80", true},
      {"a.internal:80", true},
      {"internal:80", true},
      {"db1:80", true},
      {"db1.internal:80", true},
      {"[::1]:80", true},
      {"DB1:80", false},
      {"11.0.0.1:80", false},
      {"A.INTERNAL:80", false},
      {"xinternal:80", false},
      {"192.168.1.7:80", true},
      {"[::ffff:192.168.1.7]:80", true},
      {"[::ffff:10.9.9.9]:80", true},
      {"zone.example:80", true},
      {"a.zone.example:80", false},
      {"x.dotted:80", true},
      {"dotted:80", true},
      {"[::2]:80", false},
      {"db2:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(GoesDirect(*p, c.address), c.direct);
  }
  // The bad network entry was ignored rather than read as something else.
  auto only_bad = Excluding("10.0.0.0/33");
  EXPECT_FALSE(GoesDirect(*only_bad, "10.0.0.1:80"));
  // A destination that is no host:port is an error, whoever would have dialled it.
  EXPECT_EQ(p->Dial("tcp", "nohost").error().message(), "address nohost: missing port in address");
}

TEST(PerHostTest, Ipv6NetworksAndPrefixes) {
  auto p = Excluding("fd00::/8,172.16.0.0/12,0.0.0.0/0");
  EXPECT_TRUE(GoesDirect(*p, "[fd12::1]:443"));
  EXPECT_FALSE(GoesDirect(*p, "[fe80::1]:443"));
  EXPECT_TRUE(GoesDirect(*p, "172.31.255.255:443"));
  EXPECT_TRUE(GoesDirect(*p, "8.8.8.8:443"));  // 0.0.0.0/0 holds every IPv4 address
  auto q = Excluding("172.16.0.0/12");
  EXPECT_FALSE(GoesDirect(*q, "172.32.0.1:443"));
}

class Env {
 public:
  explicit Env(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  Getenv Get() const {
    return [this](const char* name) {
      auto it = vars_.find(name);
      return it == vars_.end() ? std::string() : it->second;
    };
  }

 private:
  std::map<std::string, std::string> vars_;
};

// Where the environment's dialer sends a destination: "direct" or the proxy address.
std::string RouteOf(const Env& env, const std::string& address) {
  DialerPtr d = FromEnvironment(env.Get());
  auto r = d->Dial("tcp", address);
  if (!r.ok()) return r.error().message();
  return r->kind == Kind::kDirect ? "direct" : r->addr;
}

TEST(FromEnvironmentTest, VariablesInOrderBadOnesSkipped) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const Case cases[] = {
      {"nothing set", {}, "direct"},
      {"host:port without scheme is socks", {{"ALL_PROXY", "sockshost:1081"}}, "sockshost:1081"},
      {"http URL ignored", {{"ALL_PROXY", "http://web:3128"}}, "direct"},
      {"http URL ignored, lower case tried next",
       {{"ALL_PROXY", "http://web:3128"}, {"all_proxy", "socks5://low:1082"}},
       "low:1082"},
      {"SOCKS_SERVER wins", {{"SOCKS_SERVER", "first:1"}, {"ALL_PROXY", "second:2"}}, "first:1"},
      {"unparsable skipped", {{"SOCKS_SERVER", "socks5://h:xx"}, {"ALL_PROXY", "b:2"}}, "b:2"},
      {"bad port skipped", {{"SOCKS_SERVER", "h:0"}}, "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RouteOf(Env(c.vars), "api.example:443"), c.want);
  }
  EXPECT_EQ(FromEnvironment(Env({}).Get()), Direct());
}

TEST(FromEnvironmentTest, NoProxyThenLowerCase) {
  Env upper({{"ALL_PROXY", "p:1080"},
             {"NO_PROXY", "10.0.0.0/8, *.internal, db1, ::1"},
             {"no_proxy", "other"}});
  for (const char* a :
       {"10.1.2.3:1", "a.internal:1", "internal:1", "db1:1", "db1.internal:1", "[::1]:1"})
    EXPECT_EQ(RouteOf(upper, a), "direct") << a;
  for (const char* a : {"DB1:1", "11.0.0.1:1", "other:1"})
    EXPECT_EQ(RouteOf(upper, a), "p:1080") << a;
  Env lower({{"ALL_PROXY", "p:1080"}, {"no_proxy", "other"}});
  EXPECT_EQ(RouteOf(lower, "other:1"), "direct");
  EXPECT_EQ(RouteOf(lower, "db1:1"), "p:1080");
}

}  // namespace
}  // namespace plx::http::proxy
