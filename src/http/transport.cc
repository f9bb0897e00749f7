#include "http/transport.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/mutex.h"
#include "core/textfmt.h"
#include "http/cancel_audit.h"
#include "http/tcp_counts.h"
#include "http/timed_conn.h"

namespace plx::http {

namespace {

// Idle handles kept for reuse; each keeps its own kept-alive connections.
constexpr size_t kMaxIdleHandles = 8;
constexpr std::string_view kRedacted = "[redacted]";

// A library handle and the multi handle that runs it: the multi handle keeps the
// kept-alive connections, and running the transfer ourselves lets the total time-out be
// cancelled (and audited) on our clock.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

void Cleanup(const Handles& handles) {
  if (handles.multi != nullptr) curl_multi_cleanup(handles.multi);
  if (handles.easy != nullptr) curl_easy_cleanup(handles.easy);
}

struct Pool {
  core::Mutex mu;
  std::shared_ptr<const TransportSettings> settings PLX_GUARDED_BY(mu) =
      std::make_shared<TransportSettings>();
  // Bumped by SetTransport so that connections made under older settings are dropped.
  uint64_t generation PLX_GUARDED_BY(mu) = 0;
  std::vector<Handles> idle PLX_GUARDED_BY(mu);
};

Pool& ThePool() {
  // Never destroyed: requests may still run on detached threads at process exit.
  static Pool* pool = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new Pool;
  }();
  return *pool;
}

struct Lease {
  Handles handles;
  uint64_t generation = 0;
  std::shared_ptr<const TransportSettings> settings;
};

Lease Acquire() {
  Pool& p = ThePool();
  Lease lease;
  {
    core::MutexLock lk(p.mu);
    lease.generation = p.generation;
    lease.settings = p.settings;
    if (!p.idle.empty()) {
      lease.handles = p.idle.back();
      p.idle.pop_back();
    }
  }
  if (lease.handles.easy == nullptr) {
    lease.handles.easy = curl_easy_init();
    lease.handles.multi = curl_multi_init();
    if (lease.handles.easy == nullptr || lease.handles.multi == nullptr) {
      Cleanup(lease.handles);
      lease.handles = Handles{};
    }
  } else {
    curl_easy_reset(lease.handles.easy);
  }
  return lease;
}

void Release(const Lease& lease) {
  if (lease.handles.easy == nullptr) return;
  Pool& p = ThePool();
  {
    core::MutexLock lk(p.mu);
    if (lease.generation == p.generation && p.idle.size() < kMaxIdleHandles) {
      p.idle.push_back(lease.handles);
      return;
    }
  }
  Cleanup(lease.handles);
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsSecretHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization");
}

// Everything one exchange needs inside the library's callbacks.
struct Call {
  const Request* req = nullptr;
  const TransportSettings* settings = nullptr;
  Response resp;
  // The answer has begun (a status line came), and its status code.
  bool got_status = false;
  int status_code = 0;
  // The final answer's head has come whole (its blank line, after any 1xx heads).
  bool head_done = false;
  core::Error callback_error;
  ErrorKind callback_kind = ErrorKind::kOther;
  std::string url_scheme;
  std::string url_host;
  uint16_t url_port = 0;
  CURL* handle = nullptr;
  // The read/write time-out for new connections (0: off) and the connection in use.
  std::chrono::nanoseconds rw_timeout{0};
  std::string dial_addr;
  bool connected = false;
  int conn_fd = -1;  // the timed connection in use, -1 when it is not timed
  std::chrono::nanoseconds conn_rw{0};
  curl_off_t last_down = -1;
  curl_off_t last_up = -1;
  std::chrono::steady_clock::time_point last_progress;
  bool rw_timed_out = false;
  // Cut by the total time-out.
  bool cancelled = false;
  // The clock of the time-outs, and when the request was fully written (no answer yet).
  core::Clock* clock = nullptr;
  std::optional<std::chrono::steady_clock::time_point> awaiting_since;
  int64_t body_read = 0;
  bool header_timed_out = false;
  // The last connection's bytes, for telling where a proxy handshake broke off.
  struct {
    int fd = -1;
    bool counted = false;
    uint64_t sent = 0;
    uint64_t received = 0;
  } socks;
};

// The code at the front of a status text ("503 Service Unavailable"); 0 when it has none.
int StatusCode(std::string_view status_text) {
  if (status_text.size() < 3) return 0;
  int code = 0;
  for (char c : status_text.substr(0, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

size_t OnHeader(char* data, size_t size, size_t nitems, void* userp) {
  auto* call = static_cast<Call*>(userp);
  std::string_view line(data, size * nitems);
  std::string_view trimmed = Trim(line);
  if (trimmed.starts_with("HTTP/")) {
    // A new status line (after a 1xx answer, too) starts a new header block.
    call->got_status = true;
    call->resp.headers.clear();
    size_t sp = trimmed.find(' ');
    call->resp.status_text =
        sp == std::string_view::npos ? std::string() : std::string(Trim(trimmed.substr(sp + 1)));
    call->status_code = StatusCode(call->resp.status_text);
    return line.size();
  }
  if (trimmed.empty()) {
    // The blank line ends a head. An informational (1xx) head is followed by another, so
    // the wait for the answer's head goes on through it.
    if (call->got_status && (call->status_code < 100 || call->status_code > 199)) {
      call->head_done = true;
      call->awaiting_since.reset();
    }
    return line.size();
  }
  size_t colon = trimmed.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    call->resp.headers.emplace_back(std::string(Trim(trimmed.substr(0, colon))),
                                    std::string(Trim(trimmed.substr(colon + 1))));
  }
  return line.size();
}

size_t OnWrite(char* data, size_t size, size_t nmemb, void* userp) {
  auto* call = static_cast<Call*>(userp);
  const Request& req = *call->req;
  size_t n = size * nmemb;
  call->resp.body_bytes += static_cast<int64_t>(n);
  if (req.on_body) {
    core::Error err = req.on_body(std::string_view(data, n));
    if (err) {
      call->callback_error = std::move(err);
      call->callback_kind = ErrorKind::kAborted;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  size_t room = req.max_body - std::min(req.max_body, call->resp.body.size());
  // An answer that is no success is not failed for its size: its status is the news, so
  // what does not fit is drained like an unread body.
  bool success = call->status_code < 300;
  if (n > room && req.body_policy == BodyPolicy::kKeep && success) {
    call->callback_error =
        core::Error("answer body larger than " + std::to_string(req.max_body) + " bytes");
    call->callback_kind = ErrorKind::kTooLarge;
    return CURL_WRITEFUNC_ERROR;
  }
  call->resp.body.append(data, std::min(n, room));
  return n;
}

// The request is fully handed to the connection: the wait for the answer's head begins.
void AwaitAnswer(Call& call) {
  if (!call.awaiting_since) call.awaiting_since = call.clock->Monotonic();
}

size_t OnRead(char* buf, size_t size, size_t nitems, void* userp) {
  auto* call = static_cast<Call*>(userp);
  core::Result<size_t> r = call->req->reader(buf, size * nitems);
  if (!r.ok()) {
    call->callback_error = r.error();
    call->callback_kind = ErrorKind::kAborted;
    return CURL_READFUNC_ABORT;
  }
  size_t n = std::min(r.value(), size * nitems);
  call->body_read += static_cast<int64_t>(n);
  int64_t declared = call->resp.request_content_length;
  if (!call->head_done && (n == 0 || (declared >= 0 && call->body_read >= declared)))
    AwaitAnswer(*call);
  return n;
}

// Splits a block of header lines and hands each to the trace, hiding credentials.
void TraceHeaders(const TraceFunc& trace, std::string_view prefix, std::string_view block) {
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    line = Trim(line);
    if (line.empty()) continue;
    std::string out(prefix);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && IsSecretHeader(Trim(line.substr(0, colon)))) {
      out.append(line.substr(0, colon + 1)).append(" ").append(kRedacted);
    } else {
      out.append(line);
    }
    trace(out);
  }
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* userp) {
  auto* call = static_cast<Call*>(userp);
  const TraceFunc& trace = call->settings->trace;
  std::string_view block(data, size);
  switch (type) {
    case CURLINFO_TEXT:
      TraceHeaders(trace, "* ", block);
      break;
    case CURLINFO_HEADER_OUT:
      TraceHeaders(trace, "> ", block);
      break;
    case CURLINFO_HEADER_IN:
      TraceHeaders(trace, "< ", block);
      break;
    default:  // bodies and TLS records stay out of the trace
      break;
  }
  return 0;
}

curl_socket_t OnOpenSocket(void* userp, curlsocktype purpose, curl_sockaddr* address) {
  auto* call = static_cast<Call*>(userp);
  int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0 || purpose != CURLSOCKTYPE_IPCXN) return fd < 0 ? CURL_SOCKET_BAD : fd;
  call->socks.fd = fd;
  if (!call->settings->on_socket) return fd;
  SocketTarget target;
  target.host = call->url_host;
  target.port = call->url_port;
  target.family = address->family;
  target.socktype = address->socktype;
  target.protocol = address->protocol;
  target.addrlen = std::min<socklen_t>(address->addrlen, sizeof(target.addr));
  std::memcpy(&target.addr, &address->addr, target.addrlen);
  core::Error err = call->settings->on_socket(fd, target);
  if (err) {
    close(fd);
    call->socks.fd = -1;
    call->callback_error = std::move(err);
    call->callback_kind = ErrorKind::kConnect;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

// The exchange running on this thread. A kept-alive connection is closed long after the
// exchange that opened it (sometimes by another, or by none), so the close callback finds
// its exchange here rather than through a pointer kept with the connection.
thread_local Call* tCurrentCall = nullptr;

struct CurrentCall {
  explicit CurrentCall(Call* call) { tCurrentCall = call; }
  ~CurrentCall() { tCurrentCall = nullptr; }
};

// Before a connection closes: how far its proxy handshake got in bytes, and its
// close line when it was counted.
int OnCloseSocket(void*, curl_socket_t fd) {
  Call* call = tCurrentCall;
  detail::ConnClosed(fd);
  if (call != nullptr && fd == call->socks.fd) {
    call->socks.counted = TcpByteCounts(fd, call->socks.sent, call->socks.received);
    call->socks.fd = -1;
  }
  return close(fd);
}

// The connection is up (new or reused) and the request is about to go.
int OnPrereq(void* userp, char*, char*, int, int) {
  auto* call = static_cast<Call*>(userp);
  call->connected = true;
  call->last_progress = std::chrono::steady_clock::now();
  // A socket opened during this exchange is the new connection; one made while the
  // read/write time-out was on is counted and timed for its whole life.
  if (call->rw_timeout.count() > 0 && call->socks.fd >= 0 && !detail::ConnTracked(call->socks.fd))
    detail::ConnDialed(call->socks.fd, call->dial_addr, call->rw_timeout, call->handle);
  call->conn_fd = detail::ConnOf(call->handle, call->conn_rw);
  call->awaiting_since.reset();
  call->body_read = 0;
  if (!call->req->reader && call->resp.request_content_length <= 0) AwaitAnswer(*call);
  return CURL_PREREQFUNC_OK;
}

// The read/write time-out of a timed connection: a transfer that moves no byte either
// way for that long is cut, and its connection closed.
int OnProgress(void* userp, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* call = static_cast<Call*>(userp);
  if (call->connected && !call->req->reader && !call->head_done &&
      call->resp.request_content_length > 0 && ulnow >= call->resp.request_content_length)
    AwaitAnswer(*call);
  if (!call->connected || call->conn_fd < 0) return 0;  // connecting, or not timed
  auto now = std::chrono::steady_clock::now();
  if (dlnow != call->last_down || ulnow != call->last_up) {
    call->last_down = dlnow;
    call->last_up = ulnow;
    call->last_progress = now;
    return 0;
  }
  if (now - call->last_progress < call->conn_rw) return 0;
  // Waiting for an answer is reading; a body still going out is writing.
  int64_t declared = call->resp.request_content_length;
  bool writing = declared > 0 && ulnow < declared;
  call->rw_timed_out = true;
  detail::ConnTimedOut(call->conn_fd, writing ? "write" : "read");
  return 1;
}

std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The host and port the request URL names, for the socket preparation.
void ParseUrlTarget(const std::string& url, Call& call) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) call.url_scheme = scheme;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string_view h(host);
      // An IPv6 literal comes bracketed; callers get the bare address.
      if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
      call.url_host = std::string(h);
    }
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
      call.url_port = static_cast<uint16_t>(std::atoi(port));
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
}

void ApplySettings(CURL* h, const TransportSettings& s, Call& call) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  long keep_alive_s = std::max<long>(1, static_cast<long>(s.keep_alive.count() / 1000));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, keep_alive_s);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, keep_alive_s);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(s.max_idle.count()));
  // An explicit empty proxy also keeps the library from reading proxy variables.
  curl_easy_setopt(h, CURLOPT_PROXY, s.proxy.c_str());
  if (!s.no_proxy.empty()) curl_easy_setopt(h, CURLOPT_NOPROXY, s.no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!s.ca_pem.empty()) {
    curl_blob blob{const_cast<char*>(s.ca_pem.data()), s.ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  } else if (!s.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, s.ca_file.c_str());
  }
  if (s.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &call);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &call);
  // Kept-alive connections made while the time-out was on stay timed after it is off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &call);
  if (s.trace) {
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &call);
  }
}

// Which read of a SOCKS5 handshake met the end of the stream, from the bytes that went
// each way: greeting reply 2 bytes, authentication reply 2 (only after an authentication
// request was sent), connect reply head 4, then the bound address and port.
std::string Socks5ClosedStep(const proxy::Route& route, uint64_t sent, uint64_t received) {
  // The proxy's end of stream is counted as one byte received.
  if (received > 0) --received;
  uint64_t greeting = route.user.empty() ? 3 : 4;
  uint64_t auth = 3 + route.user.size() + route.password.size();
  if (received < 2) return "read greeting from";
  uint64_t base = 2;
  if (!route.user.empty() && sent >= greeting + auth) {
    if (received < 4) return "read authentication reply from";
    base = 4;
  }
  if (received < base + 4) return "read connect reply from";
  return "read address from";
}

// Sets the proxy options for one request's route.
void ApplyRoute(CURL* h, const proxy::Route& route, std::string& proxy_url) {
  using Kind = proxy::Route::Kind;
  switch (route.kind) {
    case Kind::kDirect:
      proxy_url.clear();
      break;
    case Kind::kHttp:
      proxy_url = "http://" + route.addr;
      break;
    case Kind::kSocks5:
      // The destination name goes to the proxy unresolved.
      proxy_url = "socks5h://" + route.addr;
      // Only what we offer: no authentication, and user name and password when given.
      curl_easy_setopt(h, CURLOPT_SOCKS5_AUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
      break;
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy_url.c_str());
  if (!route.user.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, route.user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, route.password.c_str());
    if (route.kind == Kind::kHttp)
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  }
}

// Our text for a failed SOCKS5 handshake, from the library's detailed proxy result; empty
// when the failure was not the proxy's. `detail` is the library's own text.
std::string Socks5FailureText(long code, const std::string& addr, const std::string& detail,
                              const std::string& closed_step) {
  const std::string at = "SOCKS5 proxy at " + addr;
  auto failed_to_connect = [&](const char* what) {
    return "proxy: " + at + " failed to connect: " + what;
  };
  auto io = [&](const char* step) {
    return "proxy: failed to " + std::string(step) + " " + at + ": " + detail;
  };
  switch (code) {
    case CURLPX_OK:
      return "";
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
      return failed_to_connect("general failure");
    case CURLPX_REPLY_NOT_ALLOWED:
      return failed_to_connect("connection forbidden");
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
      return failed_to_connect("network unreachable");
    case CURLPX_REPLY_HOST_UNREACHABLE:
      return failed_to_connect("host unreachable");
    case CURLPX_REPLY_CONNECTION_REFUSED:
      return failed_to_connect("connection refused");
    case CURLPX_REPLY_TTL_EXPIRED:
      return failed_to_connect("TTL expired");
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
      return failed_to_connect("command not supported");
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
      return failed_to_connect("address type not supported");
    case CURLPX_REPLY_UNASSIGNED:
      return failed_to_connect("unknown error");
    case CURLPX_NO_AUTH:
      return "proxy: " + at + " requires authentication";
    case CURLPX_USER_REJECTED:
      return "proxy: " + at + " rejected username/password";
    case CURLPX_BAD_VERSION:
      // The library does not pass the version byte on.
      return "proxy: " + at + " has unexpected version";
    case CURLPX_BAD_ADDRESS_TYPE:
      return "proxy: got unknown address type from " + at;
    case CURLPX_SEND_CONNECT:
      return io("write greeting to");
    case CURLPX_RECV_CONNECT:
      return io("read greeting from");
    case CURLPX_SEND_AUTH:
      return io("write authentication request to");
    case CURLPX_RECV_AUTH:
      return io("read authentication reply from");
    case CURLPX_SEND_REQUEST:
      return io("write connect request to");
    case CURLPX_RECV_REQACK:
      return io("read connect reply from");
    case CURLPX_RECV_ADDRESS:
      return io("read address from");
    case CURLPX_CLOSED:
      // The library does not say which read met the end of the stream; the caller
      // works it out from the byte counts when it can.
      return io(closed_step.empty() ? "read reply from" : closed_step.c_str());
    default:
      return "proxy: " + at + ": " + detail;
  }
}

bool MethodSendsEmptyBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Sets the method and body; returns whether the body goes chunked.
bool ApplyMethodAndBody(CURL* h, const Request& r, Call& call) {
  bool has_body = r.reader || r.body.has_value();
  if (!has_body) {
    if (r.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (r.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (MethodSendsEmptyBody(r.method)) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      call.resp.request_content_length = 0;
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    return false;
  }
  // Every method with a body goes the POST way with the method name replaced.
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  if (!r.reader) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->data());
    call.resp.request_content_length = static_cast<int64_t>(r.body->size());
    return false;
  }
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &call);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.reader_length));
  call.resp.request_content_length = r.reader_length;
  return r.reader_length < 0;
}

constexpr std::string_view kTimeoutText = "i/o timeout";

ErrorKind KindOf(CURL* h, CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorKind::kDns;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return ErrorKind::kProxy;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return ErrorKind::kTls;
    default:
      break;
  }
  // A proxy that answered the tunnel request with anything but 200.
  long connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code != 0 && connect_code != 200) return ErrorKind::kProxy;
  if (rc == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    return os_errno == ECONNREFUSED ? ErrorKind::kRefused : ErrorKind::kConnect;
  }
  return ErrorKind::kOther;
}

// The longest wait for socket activity before the total time-out is looked at again; it
// bounds how late a cut comes, also when a test clock jumps.
constexpr std::chrono::milliseconds kPollSlice{100};

// Runs the exchange to its end, or cuts it when `total` (0: none) has passed on `clock`
// (audited), or when the answer's whole head (status line and headers, through any 1xx
// heads) has not come `header_timeout` (0: no limit) after the request was fully written.
// A cut is the library's removal of the transfer, which closes its connection (and waits
// for a name lookup in progress).
CURLcode Perform(const Handles& handles, Call& call, std::chrono::milliseconds total,
                 std::chrono::milliseconds header_timeout, core::Clock& clock) {
  CURLM* m = handles.multi;
  CURL* h = handles.easy;
  CURLMcode mc = curl_multi_add_handle(m, h);
  if (mc != CURLM_OK) {
    call.callback_error = core::Error(curl_multi_strerror(mc));
    return CURLE_FAILED_INIT;
  }
  const auto deadline = clock.Monotonic() + total;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      call.callback_error = core::Error(curl_multi_strerror(mc));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        CURLcode rc = msg->data.result;
        curl_multi_remove_handle(m, h);
        return rc;
      }
    }
    std::chrono::nanoseconds wait = kPollSlice;
    if (total.count() > 0) {
      auto now = clock.Monotonic();
      if (now >= deadline) {
        call.cancelled = true;
        CancelAudit audit(RequestUri(call.resp.request_url), clock);
        curl_multi_remove_handle(m, h);
        audit.Finish();
        return CURLE_OPERATION_TIMEDOUT;
      }
      wait = std::min(wait, deadline - now);
    }
    if (header_timeout.count() > 0 && call.awaiting_since &&
        clock.Monotonic() - *call.awaiting_since >= header_timeout) {
      call.header_timed_out = true;
      curl_multi_remove_handle(m, h);
      return CURLE_OPERATION_TIMEDOUT;
    }
    int wait_ms = static_cast<int>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    mc = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
    if (mc != CURLM_OK) {
      call.callback_error = core::Error(curl_multi_strerror(mc));
      break;
    }
  }
  curl_multi_remove_handle(m, h);
  return CURLE_ABORTED_BY_CALLBACK;
}

}  // namespace

std::string_view ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone:
      return "none";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kRefused:
      return "refused";
    case ErrorKind::kConnect:
      return "connect";
    case ErrorKind::kDns:
      return "dns";
    case ErrorKind::kProxy:
      return "proxy";
    case ErrorKind::kTls:
      return "tls";
    case ErrorKind::kTooLarge:
      return "too large";
    case ErrorKind::kAborted:
      return "aborted";
    case ErrorKind::kOther:
      return "other";
  }
  return "other";
}

void SetTransport(TransportSettings settings) {
  Pool& p = ThePool();
  std::vector<Handles> old;
  {
    core::MutexLock lk(p.mu);
    p.settings = std::make_shared<const TransportSettings>(std::move(settings));
    ++p.generation;
    old.swap(p.idle);
  }
  for (const Handles& h : old) Cleanup(h);
}

TransportSettings GetTransport() {
  Pool& p = ThePool();
  core::MutexLock lk(p.mu);
  return *p.settings;
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return std::nullopt;
}

core::Error CheckUrl(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string reason;
  if (rc != CURLUE_OK) {
    reason = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        std::strcmp(scheme, "http") != 0 && std::strcmp(scheme, "https") != 0)
      reason = std::string("unsupported scheme ") + scheme;
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  if (reason.empty()) return core::Error();
  return core::Error("invalid URL " + url + ": " + reason);
}

bool IsRedirect(const Response& response) {
  switch (response.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return response.Header("Location").has_value();
    default:
      return false;
  }
}

Outcome Do(const Request& request) {
  Lease lease = Acquire();
  Outcome out;
  if (lease.handles.easy == nullptr) {
    out.error = core::Error(request.method + " " + request.url + ": cannot create an HTTP handle");
    out.kind = ErrorKind::kOther;
    return out;
  }
  Call call;
  call.req = &request;
  call.settings = lease.settings.get();
  call.resp.request_method = request.method;
  call.resp.request_url = request.url;
  const TransportSettings& settings = *lease.settings;
  ParseUrlTarget(request.url, call);
  call.handle = lease.handles.easy;
  call.clock = settings.clock != nullptr ? settings.clock : &core::SystemClock();
  call.rw_timeout = ConnRWTimeout();
  call.dial_addr = JoinHostPort(call.url_host, call.url_port);

  CURL* h = lease.handles.easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  ApplySettings(h, settings, call);
  std::optional<proxy::Route> route;
  std::string proxy_url;
  if (settings.choose_proxy) {
    core::Result<proxy::Route> chosen =
        settings.choose_proxy(call.url_scheme, call.url_host, call.url_port);
    if (!chosen.ok()) {
      out.error = chosen.error().Wrap(request.method + " " + request.url);
      out.kind = ErrorKind::kProxy;
      Release(lease);
      return out;
    }
    route = std::move(chosen.value());
    ApplyRoute(h, *route, proxy_url);
    if (route->kind != proxy::Route::Kind::kDirect) call.dial_addr = route->addr;
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &call);
  std::chrono::milliseconds total =
      request.timeout.count() > 0 ? request.timeout : lease.settings->default_timeout;
  bool chunked = ApplyMethodAndBody(h, request, call);

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  headers = curl_slist_append(headers, "Expect:");
  if (chunked) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_slist* connect_to = nullptr;
  for (const std::string& c : settings.connect_to)
    connect_to = curl_slist_append(connect_to, c.c_str());
  if (connect_to != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to);

  CURLcode rc;
  {
    CurrentCall current(&call);
    rc = Perform(lease.handles, call, total, settings.response_header_timeout, *call.clock);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);

  if (call.got_status) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    call.resp.status = static_cast<int>(code);
    curl_off_t cl = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    call.resp.content_length = cl;
    out.response = std::move(call.resp);
  }
  if (rc != CURLE_OK) {
    std::string reason;
    bool socks5 = route && route->kind == proxy::Route::Kind::kSocks5;
    if (call.cancelled) {
      reason = std::string(kTimeoutText) + " (timed out after the total time-out of " +
               core::FormatDuration(total) + ")";
      out.kind = ErrorKind::kTimeout;
    } else if (call.header_timed_out) {
      reason = std::string(kTimeoutText) + " (timeout awaiting response headers)";
      out.kind = ErrorKind::kTimeout;
    } else if (call.rw_timed_out) {
      reason = std::string(kTimeoutText) + " (no byte moved for " +
               core::FormatDuration(call.conn_rw) + ")";
      out.kind = ErrorKind::kTimeout;
    } else if (call.callback_error) {
      reason = call.callback_error.message();
      out.kind = call.callback_kind;
    } else {
      reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      out.kind = KindOf(h, rc);
      // Behind a SOCKS5 proxy the destination's name goes to the proxy unresolved: the one
      // name looked up here is the proxy's, which the library reports as a host's.
      if (socks5 && rc == CURLE_COULDNT_RESOLVE_HOST) out.kind = ErrorKind::kProxy;
      long px = CURLPX_OK;
      if (socks5 && curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &px) == CURLE_OK &&
          px != CURLPX_OK) {
        std::string step;
        if (call.socks.counted)
          step = Socks5ClosedStep(*route, call.socks.sent, call.socks.received);
        reason = Socks5FailureText(px, route->addr, reason, step);
        out.kind = ErrorKind::kProxy;
      }
      // Time-outs read the same whatever layer noticed them.
      if (out.kind == ErrorKind::kTimeout) reason = std::string(kTimeoutText) + " (" + reason + ")";
    }
    out.error = core::Error(request.method + " " + request.url + ": " + reason);
    // A dial is the name's resolution and the connect; either failing is a failed dial
    // (of the proxy's address when a proxy is used).
    bool connecting = !call.connected && !call.callback_error;
    bool dial_failed = rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY ||
                       rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT;
    if (connecting && dial_failed)
      detail::DialFailed(!socks5, call.dial_addr, settings.connect_timeout, call.rw_timeout,
                         reason);
  }
  Release(lease);
  return out;
}

}  // namespace plx::http
