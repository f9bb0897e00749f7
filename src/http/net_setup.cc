/*
 * Turns the start-up options into transport settings and installs them. ChooseProxy reduces the
 * proxy option to one function that maps a request's scheme, host and port to a Route; the
 * environment is read while that function is built, not per request. BuildNetSettings adds the
 * time-outs and, on request, the built-in roots, whose check is shared by the whole process.
 * NetSetup installs the result only when each step has succeeded.
 */
#include "http/net_setup.h"

#include <algorithm>
#include <cctype>

#include "core/mutex.h"
#include "http/ca_roots.h"

namespace plx::http {

namespace {

using proxy::Route;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Brackets an IPv6 host so that SplitHostPort can take the result apart again: "::1" and 443 give
// "[::1]:443". The host must come without brackets, or it would get a second pair.
std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// The proxy URL's host with a port, `default_port` when it names none.
std::string WithPort(const proxy::Url& url, uint16_t default_port) {
  // Only a colon after the closing bracket can start a port. "[::1]" has its last colon inside the
  // brackets, so it becomes "[::1]:80" with default port 80; "proxy:" has nothing after the colon,
  // so that colon is dropped and "proxy:80" results.
  size_t bracket = url.host.rfind(']');
  size_t colon = url.host.rfind(':');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
                  colon + 1 < url.host.size();
  if (has_port) return url.host;
  std::string host = url.host;
  if (!host.empty() && host.back() == ':') host.pop_back();
  return host + ":" + std::to_string(default_port);
}

Route HttpRoute(const proxy::Url& url) {
  return Route{Route::Kind::kHttp, WithPort(url, 80), url.user, url.password};
}

ProxyFunc ThroughDialer(const proxy::DialerPtr& dialer) {
  return [dialer](std::string_view, std::string_view host, uint16_t port) {
    return dialer->Dial("tcp", JoinHostPort(host, port));
  };
}

bool IsLoopback(std::string_view host) {
  if (Lower(host) == "localhost") return true;
  std::array<uint8_t, 16> ip{};
  if (!proxy::ParseIp(host, ip)) return false;
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  bool v4 = std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
            ip[10] == 0xff && ip[11] == 0xff;
  return ip == kV6Loopback || (v4 && ip[12] == 127);
}

// The usual reading of the HTTP proxy variables: one proxy per request scheme, a list of
// exclusions (everything with "*"; addresses and networks; a domain with its subdomains,
// or only subdomains when written with a leading dot; optionally only on one port).
class EnvHttpProxy {
 public:
  explicit EnvHttpProxy(const proxy::Getenv& getenv) {
    https_ = FirstSet(getenv, "HTTPS_PROXY", "https_proxy");
    http_ = FirstSet(getenv, "HTTP_PROXY", "http_proxy");
    std::string no_proxy = FirstSet(getenv, "NO_PROXY", "no_proxy");
    ParseExclusions(no_proxy);
  }

  core::Result<Route> Choose(std::string_view scheme, std::string_view host, uint16_t port) const {
    // Any scheme other than "https" uses the HTTP_PROXY value.
    const std::string& value = scheme == "https" ? https_ : http_;
    // These tests come before the proxy value is parsed, so a malformed value causes no error for
    // hosts that go direct anyway.
    if (value.empty() || IsLoopback(host) || Excluded(Lower(host), port)) return Route{};
    // A bare "proxy:3128" needs a scheme in front, or ParseUrl would read "proxy" as the scheme.
    std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
    auto url = proxy::ParseUrl(text);
    if (!url.ok()) return url.error().Wrap("proxy: invalid proxy address");
    if (url->host.empty()) return core::Error("proxy: invalid proxy address: no host");
    if (url->scheme == "http") return HttpRoute(url.value());
    if (url->scheme == "socks5" || url->scheme == "socks") {
      auto dialer = proxy::FromURL(url.value(), proxy::Direct());
      if (!dialer.ok()) return dialer.error();
      return dialer.value()->Dial("tcp", JoinHostPort(host, port));
    }
    return core::Error("proxy: unknown scheme: " + url->scheme);
  }

 private:
  // A variable that is set but empty counts as unset, so the second name is still tried.
  static std::string FirstSet(const proxy::Getenv& getenv, const char* a, const char* b) {
    std::string v = getenv(a);
    return v.empty() ? getenv(b) : v;
  }

  struct Entry {
    std::string domain;  // lower case; leading "." for subdomains only
    uint16_t port = 0;   // 0: any
  };

  void ParseExclusions(std::string_view list) {
    std::string ip_entries;
    while (!list.empty()) {
      // Comma and space both separate, so "a, b" yields an empty entry between them, which is
      // skipped below.
      size_t sep = list.find_first_of(", ");
      std::string entry = Lower(list.substr(0, sep));
      list = sep == std::string_view::npos ? std::string_view() : list.substr(sep + 1);
      if (entry.empty()) continue;
      if (entry == "*") {
        all_ = true;
        continue;
      }
      std::array<uint8_t, 16> ip{};
      // Addresses and networks are gathered into one comma-separated list for PerHost; the comma
      // left at its end is harmless because AddFromString skips empty entries.
      if (entry.find('/') != std::string::npos || proxy::ParseIp(entry, ip)) {
        ip_entries += entry + ",";
        continue;
      }
      Entry e;
      auto hp = proxy::SplitHostPort(entry);
      if (hp.ok() && !hp->second.empty() &&
          std::all_of(hp->second.begin(), hp->second.end(), ::isdigit)) {
        e.port = static_cast<uint16_t>(std::stoul(hp->second.substr(0, 5)));
        entry = hp->first;
        if (proxy::ParseIp(entry, ip)) {
          ip_entries += entry + ",";
          continue;
        }
      }
      // "*.corp.test" becomes ".corp.test", the form that matches subdomains but not the domain
      // itself.
      if (entry.starts_with("*.")) entry.erase(0, 1);
      e.domain = entry;
      domains_.push_back(std::move(e));
    }
    // Addresses and networks match as in the SOCKS exclusion lists; the bypass side
    // only marks the match.
    ip_matcher_ = std::make_shared<proxy::PerHost>(proxy::Direct(), std::make_shared<Marker>());
    ip_matcher_->AddFromString(ip_entries);
  }

  bool Excluded(const std::string& host, uint16_t port) const {
    if (all_) return true;
    std::array<uint8_t, 16> ip{};
    if (proxy::ParseIp(host, ip)) {
      // PerHost returns a route, not a yes or no, so the answer is read from the address: a listed
      // host goes to Marker, which puts kAddr there, and any other host gets the plain direct
      // route.
      auto r = ip_matcher_->Dial("tcp", JoinHostPort(host, port));
      return r.ok() && r->addr == Marker::kAddr;
    }
    for (const Entry& e : domains_) {
      if (e.port != 0 && e.port != port) continue;
      if (e.domain.starts_with('.')) {
        if (host.ends_with(e.domain)) return true;
      } else if (host == e.domain || host.ends_with("." + e.domain)) {
        return true;
      }
    }
    return false;
  }

  struct Marker : proxy::Dialer {
    static constexpr const char* kAddr = "excluded";
    core::Result<Route> Dial(std::string_view, std::string_view) const override {
      return Route{Route::Kind::kDirect, kAddr, "", ""};
    }
  };

  std::string https_;
  std::string http_;
  bool all_ = false;
  std::vector<Entry> domains_;
  std::shared_ptr<proxy::PerHost> ip_matcher_;
};

// Outcome of the one check of the built-in roots, shared by all callers under mu.
struct RootState {
  core::Mutex mu;
  bool loaded PLX_GUARDED_BY(mu) = false;
  int loads PLX_GUARDED_BY(mu) = 0;
  core::Error error PLX_GUARDED_BY(mu);
};

RootState& Roots() {
  static RootState* state = new RootState;
  return *state;
}

core::Result<ProxyFunc> ChooseProxy(const std::string& uri, const proxy::Getenv& getenv) {
  if (uri.empty()) return ProxyFunc(ThroughDialer(proxy::Direct()));
  if (uri == "auto") {
    proxy::DialerPtr dialer = proxy::FromEnvironment(getenv);
    // Direct() hands out one shared object, so comparing pointers tells whether the environment
    // named a usable SOCKS proxy.
    if (dialer != proxy::Direct()) return ThroughDialer(dialer);
    // The returned function shares ownership of the rule, which keeps it alive as long as the
    // transport holds the function; Choose is const and changes nothing.
    auto rule = std::make_shared<EnvHttpProxy>(getenv);
    return ProxyFunc([rule](std::string_view scheme, std::string_view host, uint16_t port) {
      return rule->Choose(scheme, host, port);
    });
  }
  auto url = proxy::ParseUrl(uri);
  if (!url.ok()) return url.error();
  const std::string& scheme = url->scheme;
  if (scheme == "http") {
    Route route = HttpRoute(url.value());
    return ProxyFunc(
        [route](std::string_view, std::string_view host, uint16_t) -> core::Result<Route> {
          // The link-local metadata address is never reached through a proxy.
          if (host.starts_with("169.254.")) return Route{};
          return route;
        });
  }
  if (scheme == "https" || scheme == "socks" || scheme == "socks5") {
    auto dialer = proxy::FromURL(url.value(), proxy::Direct());
    if (!dialer.ok()) return dialer.error();
    return ThroughDialer(dialer.value());
  }
  return core::Error("unknown scheme " + scheme);
}

}  // namespace

core::Result<std::string_view> LoadCaRootCerts() {
  RootState& s = Roots();
  core::MutexLock lock(s.mu);
  if (!s.loaded) {
    // Set before the check, so a failure is kept as well: later calls return the stored error
    // without parsing again.
    s.loaded = true;
    ++s.loads;
    auto count = CountPemCertificates(BuiltinRootCas());
    if (!count.ok()) s.error = count.error();
  }
  if (s.error) return s.error;
  return BuiltinRootCas();
}

int CaRootLoads() {
  RootState& s = Roots();
  core::MutexLock lock(s.mu);
  return s.loads;
}

core::Result<TransportSettings> BuildNetSettings(const NetOptions& options,
                                                 const proxy::Getenv& getenv) {
  TransportSettings s;
  s.connect_timeout = kDialTimeout;
  s.response_header_timeout = kResponseHeaderTimeout;
  // Three quarters of the 30000 ms dial time-out, which is 22500 ms.
  s.keep_alive = kDialTimeout * 3 / 4;
  s.max_idle = kIdleConnTimeout;
  s.default_timeout = kDefaultClientTimeout;
  s.insecure_skip_verify = options.skip_certs;
  auto choose = ChooseProxy(options.proxy_uri, getenv);
  if (!choose.ok()) return choose.error();
  s.choose_proxy = std::move(choose.value());
  if (options.override_os_certs) {
    auto roots = LoadCaRootCerts();
    if (!roots.ok()) return roots.error();
    // The roots are loaded only when the option asks for them; otherwise ca_pem keeps its default
    // and a bad bundle cannot make the set-up fail.
    s.ca_pem = std::string(roots.value());
  }
  return s;
}

core::Error NetSetup(const NetOptions& options) {
  auto settings = BuildNetSettings(options);
  if (!settings.ok()) return settings.error();
  SetTransport(std::move(settings.value()));
  return core::Error();
}

}  // namespace plx::http
