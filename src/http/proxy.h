// Proxy choice: turns a proxy URL, or the proxy settings in the environment, into a
// Dialer that decides, per destination host:port, whether a connection goes direct or
// through a SOCKS5 proxy (at which address, offering which credentials), optionally with
// per-host exclusions (PerHost).
//
// The decision is ours; the tunnel itself is made by the transport's HTTP library from
// the Route (see transport.h). Checks that fail a dial before any byte would reach the
// proxy (network type, port, destination name length) are made here, with the same texts
// a dialer speaking to the proxy itself would give.
//
// Threads: dialers hold no changing state after construction (PerHost is filled before
// it is shared); any number of threads may call Dial at once.
// Errors: fixed texts beginning with "proxy: "; URL parse errors name the URL with its
// password hidden.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace plx::http::proxy {

// A URL as far as a proxy setting needs one.
struct Url {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  bool has_password = false;
  std::string host;  // "name", "name:port", "[v6]" or "[v6]:port"
};

// Parses an absolute URL (scheme, then "//" and an authority for a host). A URL without
// an authority parses with an empty host. Errors read `invalid URL "<url>": <reason>`.
core::Result<Url> ParseUrl(std::string_view text);

// Splits "host:port" or "[v6]:port"; errors read "address <a>: missing port in address"
// and the like.
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// How a connection to one destination is made.
struct Route {
  enum class Kind { kDirect, kSocks5, kHttp };
  Kind kind = Kind::kDirect;
  std::string addr;  // the proxy's host:port
  // Credentials offered to the proxy; an empty user offers none.
  std::string user;
  std::string password;
  friend bool operator==(const Route&, const Route&) = default;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // The route to `address` (host:port) over `network`, or the error that ends the dial.
  virtual core::Result<Route> Dial(std::string_view network, std::string_view address) const = 0;
};
using DialerPtr = std::shared_ptr<const Dialer>;

// Connects without a proxy. The same object every time, so callers can tell it apart.
DialerPtr Direct();

// A SOCKS5 client: every destination is reached through the proxy at `addr`.
class Socks5 : public Dialer {
 public:
  Socks5(std::string user, std::string password, std::string addr, DialerPtr forward);
  core::Result<Route> Dial(std::string_view network, std::string_view address) const override;
  const std::string& addr() const { return addr_; }

 private:
  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  DialerPtr forward_;  // how the proxy itself is reached (always direct here)
};

// A dialer with exclusions: destinations matched by the bypass lists go through `bypass`,
// all others through `def`. Matching is exact and case-sensitive.
class PerHost : public Dialer {
 public:
  PerHost(DialerPtr def, DialerPtr bypass);
  core::Result<Route> Dial(std::string_view network, std::string_view address) const override;

  // A comma-separated list of entries: "a.b.c.d/n" or "v6/n" networks, IP addresses,
  // "*.zone" zones, and host names. Entries that do not parse as networks are ignored.
  void AddFromString(std::string_view list);
  void AddNetwork(std::array<uint8_t, 16> ip, bool v4, int prefix);
  void AddIP(std::array<uint8_t, 16> ip);
  void AddZone(std::string zone);  // "example" or ".example"
  void AddHost(std::string host);

 private:
  bool Bypassed(std::string_view host) const;

  struct Network {
    std::array<uint8_t, 16> ip;
    bool v4;
    int prefix;
  };
  DialerPtr def_;
  DialerPtr bypass_;
  std::vector<Network> networks_;
  std::vector<std::array<uint8_t, 16>> ips_;
  std::vector<std::string> zones_;
  std::vector<std::string> hosts_;
};

// Parses an IPv4 or IPv6 address (no zone) into its 16-byte form, IPv4 as IPv4-in-IPv6.
bool ParseIp(std::string_view text, std::array<uint8_t, 16>& out);

// A dialer for a parsed proxy URL of scheme "socks5" or "socks"; a URL without a port
// gets port 1080.
core::Result<DialerPtr> FromURL(const Url& url, DialerPtr forward);

// Reads an environment variable; empty when unset.
using Getenv = std::function<std::string(const char* name)>;
std::string ProcessEnv(const char* name);

// The proxy dialer the environment asks for (SOCKS_SERVER, ALL_PROXY, all_proxy, the first
// that yields one, with NO_PROXY / no_proxy exclusions), or Direct(). Bad values are skipped.
DialerPtr FromEnvironment(const Getenv& getenv = ProcessEnv);

}  // namespace plx::http::proxy
