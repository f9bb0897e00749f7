// Start-up network set-up: builds the process-wide transport's settings (time-outs, TLS
// trust, proxy choice) from the agent's options and installs them (SetTransport).
//
// Proxy URI: "" goes direct; "auto" takes a SOCKS5 proxy from the environment
// (proxy::FromEnvironment) or, when there is none, the HTTP proxy variables
// (HTTPS_PROXY / HTTP_PROXY, also in lower case, with NO_PROXY / no_proxy; loopback hosts
// always direct); an "http" URL proxies every request except those to hosts beginning with
// "169.254."; "socks" and "socks5" URLs tunnel every request through that proxy (port
// 1080 by default, user information as its credentials); any other scheme is an error
// ("unknown scheme <s>", and for https the proxy package's "proxy: unknown scheme: https").
//
// Threads: meant for start-up; it may run while requests are in flight (they keep the
// settings they started with). The built-in roots are checked once per process.
#pragma once

#include <string_view>

#include "core/error.h"
#include "http/proxy.h"
#include "http/transport.h"

namespace plx::http {

inline constexpr std::chrono::milliseconds kDialTimeout{30000};
inline constexpr std::chrono::milliseconds kTlsHandshakeTimeout{15000};
inline constexpr std::chrono::milliseconds kResponseHeaderTimeout{30000};
inline constexpr std::chrono::seconds kIdleConnTimeout{180};
inline constexpr std::chrono::milliseconds kDefaultClientTimeout{60000};

struct NetOptions {
  std::string proxy_uri;           // "", "auto", or a URL
  bool override_os_certs = false;  // trust only the built-in roots
  bool skip_certs = false;         // accept any certificate and host name
};

// Builds the settings without installing them; `getenv` reads the environment for "auto".
core::Result<TransportSettings> BuildNetSettings(const NetOptions& options,
                                                 const proxy::Getenv& getenv = proxy::ProcessEnv);

// Builds and installs the settings. An error leaves the transport as it was.
core::Error NetSetup(const NetOptions& options);

// The built-in roots, checked on first use and kept for the life of the process; the error
// "invalid PEM" when none of them parses.
core::Result<std::string_view> LoadCaRootCerts();

// How many times the built-in roots have been parsed in this process (0 or 1).
int CaRootLoads();

}  // namespace plx::http
