/*
 * Parses proxy URLs and addresses and builds dialers that pick a route for a destination. Dial
 * opens no connection here: it returns a Route that says whether to go direct or through a proxy,
 * or an error. FromEnvironment and FromURL create the dialers, and PerHost chooses between two
 * others by matching the host against its lists. Those lists are filled by the Add methods without
 * a lock, so filling must be over before Dial is used from several threads. Both address families
 * share one 16-byte form made by ParseIp, which the matching relies on.
 */
#include "http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace plx::http::proxy {

namespace {

// Longest name, user or password that a one-byte length field can describe.
constexpr size_t kMaxSocksField = 255;

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// True for an empty string too, so callers that need a number must test for emptiness themselves.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one part of the URL; false on a malformed escape.
bool Unescape(std::string_view in, std::string& out, std::string& bad) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // The length test comes first and keeps the two digit reads inside the text. "%4" at the end
    // fails it, and bad then holds the two characters that are left.
    if (i + 2 >= in.size() || HexValue(in[i + 1]) < 0 || HexValue(in[i + 2]) < 0) {
      bad = std::string(in.substr(i, std::min<size_t>(3, in.size() - i)));
      return false;
    }
    out += static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
    i += 2;
  }
  return true;
}

// A zero byte would match the terminator that strchr also searches, so this relies on ParseUrl
// having refused control characters earlier. A '%' is accepted, but the host is not decoded.
bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
}

// The URL as it may appear in an error: the password, if any, hidden.
std::string Redacted(std::string_view text) {
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  size_t auth_start = scheme_end + 3;
  size_t auth_end = text.find_first_of("/?#", auth_start);
  std::string_view auth =
      text.substr(auth_start, auth_end == std::string_view::npos ? std::string_view::npos
                                                                 : auth_end - auth_start);
  size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t colon = auth.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, auth_start + colon + 1));
  out += "xxxxx";
  out += text.substr(auth_start + at);
  return out;
}

class DirectDialer : public Dialer {
 public:
  core::Result<Route> Dial(std::string_view, std::string_view) const override { return Route{}; }
};

}  // namespace

// Splits the text from the left: scheme, then authority, then user information, host and port.
// Path, query and fragment are dropped. Text without "//" after the scheme succeeds with an empty
// host, so callers must check the host: "proxy:3128" gives scheme "proxy" and no host.
core::Result<Url> ParseUrl(std::string_view text) {
  auto fail = [&](const std::string& reason) -> core::Result<Url> {
    return core::Error("invalid URL \"" + Redacted(text) + "\": " + reason);
  };
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail("invalid control character in URL");
  Url url;
  std::string_view rest = text;
  // The scheme: letters first, then letters, digits, '+', '-' or '.', ended by ':'.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      url.scheme = std::string(text.substr(0, i));
      std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rest = text.substr(i + 1);
      break;
    }
    // Any other character before the first ':' ends the search with the scheme still empty, which
    // is reported below.
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (url.scheme.empty()) return fail("missing protocol scheme");
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with("//")) return url;  // no authority: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // Taking the last '@' lets a password hold an unescaped one, while the first ':' below ends the
  // user name, so a password may hold colons too: "u:a:b@c@host" gives user "u" and password
  // "a:b@c".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = info.find(':');
    std::string bad;
    if (!Unescape(info.substr(0, colon), url.user, bad))
      return fail("invalid URL escape \"" + bad + "\"");
    if (colon != std::string_view::npos) {
      // Set even when nothing follows the colon, which tells an empty password from an absent one.
      url.has_password = true;
      if (!Unescape(info.substr(colon + 1), url.password, bad))
        return fail("invalid URL escape \"" + bad + "\"");
    }
  }
  std::string_view port;
  std::string_view name = authority;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    name = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':')
        return fail("invalid port \"" + std::string(after) + "\" after host");
      port = after.substr(1);
    }
    std::array<uint8_t, 16> ip{};
    if (!ParseIp(name.substr(1, name.size() - 2), ip) ||
        name.substr(1, name.size() - 2).find(':') == std::string_view::npos)
      return fail("invalid IPv6 host \"" + std::string(name) + "\"");
  } else {
    // An IPv6 address without brackets is refused: the split at the last colon leaves other colons
    // in the name, and a colon is not a host character.
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      name = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (char c : name)
      if (!IsHostChar(c))
        return fail("invalid character \"" + std::string(1, c) + "\" in host name");
  }
  // An absent port and a bare trailing colon both pass, since no digits are needed. The range is
  // not checked here; FromURL does that for SOCKS proxies.
  if (!AllDigits(port)) return fail("invalid port \":" + std::string(port) + "\" after host");
  // The host keeps its brackets and port as written, so users of Url must separate them.
  url.host = std::string(authority);
  return url;
}

// Returns the host without brackets and the port as text. The port may be empty, as in "host:",
// and is not checked for digits, so callers do both checks.
core::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* reason) -> core::Result<std::pair<std::string, std::string>> {
    return core::Error("address " + std::string(address) + ": " + reason);
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (address.starts_with('[')) {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == address.size()) return fail("missing port in address");
    // The colon that starts the port must directly follow the bracket: in "[::1]:80" the bracket
    // is at 4 and the last colon at 5.
    if (close + 1 != colon)
      return fail(close + 1 < colon ? "too many colons in address" : "missing port in address");
    host = address.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  } else {
    host = address.substr(0, colon);
    // Without brackets a second colon is ambiguous: "::1:80" could be an address alone or an
    // address with a port.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  }
  if (address.substr(colon + 1).find_first_of("[]") != std::string_view::npos)
    return fail("unexpected ']' in address");
  return std::make_pair(std::string(host), std::string(address.substr(colon + 1)));
}

bool ParseIp(std::string_view text, std::array<uint8_t, 16>& out) {
  std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out = {};
    out[10] = 0xff;
    out[11] = 0xff;
    // inet_pton delivers network byte order, so the bytes land in written order: 10, 1, 2, 3 at
    // indexes 12 to 15.
    std::memcpy(out.data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return true;
  }
  return false;
}

namespace {

bool IsV4InV6(const std::array<uint8_t, 16>& ip) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

// Parses "address/prefix-length"; IPv4 networks keep their 4-byte prefix semantics.
bool ParseNetwork(std::string_view text, std::array<uint8_t, 16>& ip, bool& v4, int& prefix) {
  size_t slash = text.find('/');
  std::string_view addr = text.substr(0, slash);
  std::string_view bits = text.substr(slash + 1);
  // At most three digits reach atoi, so the number cannot overflow. The text must contain a '/',
  // which AddFromString checks before the call.
  if (bits.empty() || bits.size() > 3 || !AllDigits(bits)) return false;
  std::string a(addr);
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, a.c_str(), &a4) == 1) {
    v4 = true;
  } else if (inet_pton(AF_INET6, a.c_str(), &a6) == 1) {
    v4 = false;
  } else {
    return false;
  }
  prefix = std::atoi(std::string(bits).c_str());
  // The limit follows the family in which the address was written: 32 bits for IPv4, 128 for IPv6.
  if (prefix > (v4 ? 32 : 128)) return false;
  ParseIp(addr, ip);
  return true;
}

bool NetworkContains(const std::array<uint8_t, 16>& net, bool net_v4, int prefix,
                     const std::array<uint8_t, 16>& ip) {
  bool ip_v4 = IsV4InV6(ip);
  // Families never match each other, so "::/0" does not take in IPv4 hosts.
  if (ip_v4 != net_v4) return false;
  // An IPv4 prefix counts from the address itself, which begins at byte 12 of the mapped form.
  int offset = net_v4 ? 12 : 0;
  int bits = prefix;
  for (int i = offset; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((net[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

}  // namespace

// Returns the same object on each call; ChooseProxy compares against this pointer to detect that
// no proxy was found.
DialerPtr Direct() {
  static const DialerPtr direct = std::make_shared<DirectDialer>();
  return direct;
}

Socks5::Socks5(std::string user, std::string password, std::string addr, DialerPtr forward)
    : user_(std::move(user)),
      password_(std::move(password)),
      addr_(std::move(addr)),
      forward_(std::move(forward)) {}

// Checks the destination and answers with the proxy's own address; the destination is not stored
// in the route.
core::Result<Route> Socks5::Dial(std::string_view network, std::string_view address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return core::Error("proxy: no support for SOCKS5 proxy connections of type " +
                       std::string(network));
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  const auto& [host, port] = hp.value();
  // The limit of nine digits keeps the value within a long even where that has 32 bits, so the
  // range test below sees the true number.
  if (port.empty() || !AllDigits(port) || port.size() > 9)
    return core::Error("proxy: failed to parse port number: " + port);
  long number = std::atol(port.c_str());
  if (number < 1 || number > 65535) return core::Error("proxy: port number out of range: " + port);
  std::array<uint8_t, 16> ip{};
  if (!ParseIp(host, ip) && host.size() > kMaxSocksField)
    return core::Error("proxy: destination hostname too long: " + host);
  Route route;
  route.kind = Route::Kind::kSocks5;
  route.addr = addr_;
  // Credentials too long for the one-byte length fields are not offered at all: the
  // greeting then offers only "no authentication".
  if (!user_.empty() && user_.size() <= kMaxSocksField && password_.size() <= kMaxSocksField) {
    route.user = user_;
    route.password = password_;
  }
  return route;
}

PerHost::PerHost(DialerPtr def, DialerPtr bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

core::Result<Route> PerHost::Dial(std::string_view network, std::string_view address) const {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  // Only the host decides; the full address, port included, goes on to the chosen dialer.
  return (Bypassed(hp.value().first) ? bypass_ : def_)->Dial(network, address);
}

bool PerHost::Bypassed(std::string_view host) const {
  std::array<uint8_t, 16> ip{};
  // An address is tested against networks and single addresses only, a name against zones and
  // hosts only.
  if (ParseIp(host, ip)) {
    for (const Network& n : networks_)
      if (NetworkContains(n.ip, n.v4, n.prefix, ip)) return true;
    return std::find(ips_.begin(), ips_.end(), ip) != ips_.end();
  }
  for (const std::string& zone : zones_) {
    if (host.ends_with(zone)) return true;
    // A zone also covers its bare domain: ".corp.test" matches "a.corp.test" and "corp.test".
    // Dropping the first character relies on the leading dot that AddZone ensures.
    if (host == std::string_view(zone).substr(1)) return true;
  }
  return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
}

void PerHost::AddFromString(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.front())))
      entry.remove_prefix(1);
    while (!entry.empty() && std::isspace(static_cast<unsigned char>(entry.back())))
      entry.remove_suffix(1);
    if (entry.empty()) continue;
    std::array<uint8_t, 16> ip{};
    if (entry.find('/') != std::string_view::npos) {
      bool v4 = false;
      int prefix = 0;
      // A malformed network is skipped without an error, and the rest of the list still counts.
      if (ParseNetwork(entry, ip, v4, prefix)) AddNetwork(ip, v4, prefix);
      continue;
    }
    if (ParseIp(entry, ip)) {
      AddIP(ip);
      continue;
    }
    if (entry.starts_with("*.")) {
      AddZone(std::string(entry.substr(1)));
      continue;
    }
    // A trailing dot marks a fully qualified name; it is removed so that "host.test." matches
    // "host.test". A plain name matches that host alone, not its subdomains.
    if (entry.ends_with('.')) entry.remove_suffix(1);
    AddHost(std::string(entry));
  }
}

void PerHost::AddNetwork(std::array<uint8_t, 16> ip, bool v4, int prefix) {
  networks_.push_back(Network{ip, v4, prefix});
}

void PerHost::AddIP(std::array<uint8_t, 16> ip) {
  ips_.push_back(ip);
}

// Brings the zone to the form Bypassed expects, with a leading dot and no trailing one:
// "corp.test." becomes ".corp.test".
void PerHost::AddZone(std::string zone) {
  if (zone.ends_with('.')) zone.pop_back();
  if (!zone.starts_with('.')) zone.insert(zone.begin(), '.');
  zones_.push_back(std::move(zone));
}

void PerHost::AddHost(std::string host) {
  if (host.ends_with('.')) host.pop_back();
  hosts_.push_back(std::move(host));
}

core::Result<DialerPtr> FromURL(const Url& url, DialerPtr forward) {
  if (url.host.empty() || url.scheme.empty()) return core::Error("proxy: invalid URL");
  std::string host = url.host;
  // The port is whatever follows the last colon after any bracketed address.
  size_t bracket = host.rfind(']');
  size_t colon = host.rfind(':');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
                  colon + 1 < host.size();
  if (!has_port) {
    host += ":1080";
    // Catches hosts that the added port makes ambiguous: "proxy:" turns into "proxy::1080", which
    // has too many colons.
    if (!SplitHostPort(host).ok()) return core::Error("proxy: invalid Host " + host);
  } else {
    std::string port = host.substr(colon + 1);
    // Text that is too long or not numeric becomes 0, which the range test below refuses along
    // with a real 0.
    long number = port.size() <= 5 && AllDigits(port) ? std::atol(port.c_str()) : 0;
    if (number < 1 || number > 65535) return core::Error("proxy: invalid port in " + host);
  }
  if (url.scheme == "socks5" || url.scheme == "socks")
    return DialerPtr(std::make_shared<Socks5>(url.user, url.password, host, std::move(forward)));
  return core::Error("proxy: unknown scheme: " + url.scheme);
}

std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Takes the first variable that yields a usable SOCKS dialer. A value that does not parse, or has
// another scheme such as "http", is passed over and the next name is tried, so a bad setting ends
// in Direct() and not in an error.
DialerPtr FromEnvironment(const Getenv& getenv) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = getenv(name);
    if (value.empty()) continue;
    // A bare "host:1080" would otherwise parse with "host" as its scheme.
    if (value.find("://") == std::string::npos) value.insert(0, "socks://");
    auto url = ParseUrl(value);
    if (!url.ok()) continue;
    auto dialer = FromURL(url.value(), Direct());
    if (!dialer.ok()) continue;
    std::string no_proxy = getenv("NO_PROXY");
    if (no_proxy.empty()) no_proxy = getenv("no_proxy");
    if (no_proxy.empty()) return dialer.value();
    // Listed hosts take the second dialer and go direct; the rest use the proxy.
    auto per_host = std::make_shared<PerHost>(dialer.value(), Direct());
    per_host->AddFromString(no_proxy);
    return per_host;
  }
  return Direct();
}

}  // namespace plx::http::proxy
