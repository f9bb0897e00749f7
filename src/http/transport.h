// The process-wide HTTP transport: every HTTP request of the agent (API client, object
// store) goes through Do(), which applies one set of TransportSettings to it (trust,
// proxy, connect time-out, idle-connection limit, socket preparation, wire trace) and reuses
// kept-alive connections through a pool of library handles.
//
// The transport never follows redirects: a 3xx answer comes back as a Response and the
// caller decides (IsRedirect). Request bodies are either in memory (their length is
// declared on the wire) or pulled from a reader (declared when the length is known,
// otherwise sent chunked). Response bodies go to the request's on_body sink, or else are
// kept in Response::body up to Request::max_body bytes: beyond it a kept body of a
// successful answer fails the request, any other body is read to its end and only counted
// (BodyPolicy), so an answer nobody reads never costs more memory than its kept prefix.
//
// Secrets: header values are never copied into errors; the wire trace replaces the values
// of Authorization and Proxy-Authorization by "[redacted]".
//
// Threads: SetTransport() is meant for start-up (and tests); it may run while requests are
// in flight, which keep the settings they started with. Do() is safe from any number of
// threads at once; each call uses one connection handle exclusively.
// A request that runs past its total time-out is cut (the library drops the transfer and
// its connection) and audited (http/cancel_audit.h).
// Errors: transport failures (resolve, connect, TLS, time-out, a failing body reader or
// sink) are returned as core::Error with the text "<METHOD> <URL>: <reason>" and a kind
// (ErrorKind) that callers test instead of the text; a time-out's reason begins with
// "i/o timeout". A response that had begun to arrive is returned beside the error.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "http/proxy.h"

namespace plx::http {

inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};
inline constexpr std::chrono::seconds kDefaultMaxIdle{180};
inline constexpr std::chrono::milliseconds kDefaultKeepAlive{22500};
inline constexpr std::chrono::milliseconds kDefaultTotalTimeout{60000};
// Far above any answer the agent reads (API records, object-store error documents).
inline constexpr size_t kDefaultMaxBody = size_t{64} << 20;

// Where the library is about to connect: the request's host and port, and the address
// it resolved (the proxy's when a proxy is set).
struct SocketTarget {
  std::string host;
  uint16_t port = 0;
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  sockaddr_storage addr{};
  socklen_t addrlen = 0;
};

// Our own preparation of every new connection's socket (linger, keep-alive, binding,
// counting), called after the socket is made and before the library connects it; an
// error aborts the connection. The library connects the socket itself: libcurl 7.88
// does not honour sockets handed back already connected (a regression fixed in 8.0), so
// dialers that must speak to a proxy first use the proxy setting instead.
using SocketFunc = std::function<core::Error(int fd, const SocketTarget& target)>;

// One line of the wire trace (request and response headers, connection notes), with
// secrets redacted and without the line ending.
using TraceFunc = std::function<void(std::string_view line)>;

// Chooses the route of one request from its URL's scheme, host and port (host without
// brackets); an error fails the request (ErrorKind::kProxy) before anything is sent.
using ProxyFunc = std::function<core::Result<proxy::Route>(std::string_view scheme,
                                                           std::string_view host, uint16_t port)>;

struct TransportSettings {
  // The total time of a request that names none of its own.
  std::chrono::milliseconds default_timeout = kDefaultTotalTimeout;
  // Connecting, including the TLS handshake and a proxy's handshake.
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // The longest wait for the whole head of the answer (status line and every header,
  // through any 1xx heads) once the request (with its body) is written; 0: no limit of
  // its own. A head that trickles in is cut like one that never comes.
  std::chrono::milliseconds response_header_timeout{0};
  // TCP keep-alive probe period of new connections.
  std::chrono::milliseconds keep_alive = kDefaultKeepAlive;
  // A kept-alive connection idle for longer is not reused.
  std::chrono::seconds max_idle = kDefaultMaxIdle;
  // Proxy URL ("http://host:port", "socks5h://user:pw@host:1080"); empty: direct.
  std::string proxy;
  // Comma-separated hosts that bypass the proxy.
  std::string no_proxy;
  // When set, decides every request's proxy; `proxy` and `no_proxy` are then not used.
  // A SOCKS5 route is tunnelled with the destination name sent to the proxy, offering
  // "no authentication" and, with a user name, user name and password; its failures read
  // "proxy: SOCKS5 proxy at <addr> ...".
  ProxyFunc choose_proxy;
  // Trusted roots: a PEM file, and/or PEM text held in memory. Both empty: the system's.
  std::string ca_file;
  std::string ca_pem;
  // Accept any certificate and any host name. Never the default.
  bool insecure_skip_verify = false;
  // Connection redirections "HOST:PORT:TO-HOST:TO-PORT": a request for HOST:PORT connects
  // to TO-HOST:TO-PORT while keeping its URL (stand-ins for fixed addresses in tests).
  std::vector<std::string> connect_to;
  // Empty: sockets as the library makes them.
  SocketFunc on_socket;
  // Empty: no wire trace.
  TraceFunc trace;
  // The clock of the total time-out and of the audit of requests it cuts; null: the
  // system clock. Not owned; must outlive the requests made with these settings.
  core::Clock* clock = nullptr;
};

// Installs the settings used by every later request.
void SetTransport(TransportSettings settings);
TransportSettings GetTransport();

// A request body pulled piecewise: returns the number of bytes written into buf (at most
// n), 0 at the end, or an error that aborts the request.
using BodyReader = std::function<core::Result<size_t>(char* buf, size_t n)>;

// A sink for response body bytes; a returned error aborts the request.
using BodySink = std::function<core::Error(std::string_view chunk)>;

// What becomes of an answer body that has no sink.
enum class BodyPolicy {
  // Kept whole in Response::body; a body over max_body bytes fails the request
  // (ErrorKind::kTooLarge) as soon as the excess arrives. An answer whose status is 300
  // or above is never failed for its size: its status is what the caller needs, so it is
  // treated as kDrain (first max_body bytes kept, the rest counted and dropped).
  kKeep,
  // Read to its end so the connection stays usable; the first max_body bytes are kept
  // (for messages), the rest is counted in Response::body_bytes and dropped.
  kDrain,
};

// Why a request failed; the text of the error carries the details.
enum class ErrorKind {
  kNone,
  kTimeout,   // a time-out (connect, total, or no progress); the text has "i/o timeout"
  kRefused,   // the peer (or the proxy) refused the connection
  kConnect,   // another failure to connect (unreachable network or host, ...)
  kDns,       // the host name did not resolve
  kProxy,     // the proxy failed: its name, its handshake, or its answer to the tunnel
  kTls,       // handshake, certificate or trust failure
  kTooLarge,  // a kept answer body went over its limit
  kAborted,   // the request's body reader or sink returned an error
  kOther,
};
std::string_view ErrorKindName(ErrorKind kind);

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Names are sent as given.
  std::vector<std::pair<std::string, std::string>> headers;
  // In-memory body, used when `reader` is empty; sent with its length declared.
  std::optional<std::string> body;
  // Streamed body; `reader_length` >= 0 declares its length, -1 sends it chunked.
  BodyReader reader;
  int64_t reader_length = -1;
  // Total time for the whole exchange; 0: the transport's default_timeout.
  std::chrono::milliseconds timeout{0};
  // Empty: the body is kept in Response::body as body_policy and max_body say.
  BodySink on_body;
  BodyPolicy body_policy = BodyPolicy::kKeep;
  size_t max_body = kDefaultMaxBody;
};

struct Response {
  int status = 0;
  std::string status_text;  // code and reason phrase as received, e.g. "503 Service Unavailable"
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  int64_t content_length = -1;                               // -1: not declared
  std::string body;  // empty when the request had an on_body sink
  // Bytes of the body received, kept or not.
  int64_t body_bytes = 0;
  // What was sent: method, URL and the declared body length (-1: none or chunked).
  std::string request_method;
  std::string request_url;
  int64_t request_content_length = -1;

  // The first value of a header (names compare case-insensitively).
  std::optional<std::string> Header(std::string_view name) const;
};

struct Outcome {
  std::optional<Response> response;
  core::Error error;
  ErrorKind kind = ErrorKind::kNone;  // kNone exactly when error is empty
};

// Whether `url` is an absolute http or https URL that a request can be made for; the error
// is "invalid URL <url>: <reason>".
core::Error CheckUrl(const std::string& url);

// Performs one exchange. No retries, no redirects.
Outcome Do(const Request& request);

// True for a redirect answer (301, 302, 303, 307, 308 with a Location header).
bool IsRedirect(const Response& response);

}  // namespace plx::http
