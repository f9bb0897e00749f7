#include "api/client.h"

#include <absl/strings/match.h>
#include <nlohmann/json.hpp>

#include "api/answer.h"
#include "api/json_encode.h"
#include "compress/gzip.h"
#include "core/textfmt.h"
#include "core/url_escape.h"
#include "http/transport.h"

namespace plx::api {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr std::string_view kJsonType = "application/json";

struct Package {
  core::Mutex mu;
  std::string base_url PLX_GUARDED_BY(mu){kDefaultBaseURL};
  std::string version_path PLX_GUARDED_BY(mu){kDefaultVersionPath};
  std::vector<std::shared_ptr<Client>> clients PLX_GUARDED_BY(mu);
};

Package& Pkg() {
  static Package* p = new Package;  // never destroyed: clients may be used at exit
  return *p;
}

// Sets a header, replacing an earlier value of the same name (names compare
// case-insensitively).
void SetHeader(std::vector<std::pair<std::string, std::string>>& headers, const std::string& name,
               const std::string& value) {
  for (auto& [k, v] : headers) {
    if (absl::EqualsIgnoreCase(k, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

// Reads a whole source into memory.
core::Result<std::string> ReadAll(const Stream& stream) {
  core::ByteReader& src = stream.Reader();
  std::string data;
  if (auto n = stream.Length()) data.reserve(*n);
  std::string buf(kReadChunk, '\0');
  for (;;) {
    core::Result<size_t> r = src.Read(buf.data(), buf.size());
    if (!r.ok()) return r.error();
    if (r.value() == 0) return data;
    data.append(buf.data(), r.value());
  }
}

// Compresses a whole stream into memory at the given level.
core::Result<std::string> gzipStream(const Stream& stream, int level) {
  if (!compress::ValidLevel(level)) return compress::InvalidLevelError(level);
  core::Result<std::string> data = ReadAll(stream);
  if (!data.ok()) return data.error();
  return compress::Gzip(data.value(), level);
}

// The first bytes of an unexpected body, non-printable bytes shown as full stops.
std::string PrintablePrefix(std::string_view body) {
  std::string shown(body.substr(0, kUnexpectedPayloadShown));
  for (char& c : shown)
    if (c < 0x20 || c > 0x7e) c = '.';
  return shown;
}

// Closes the stream of a call on every way out.
struct StreamCloser {
  const std::optional<Stream>& stream;
  ~StreamCloser() {
    if (stream) stream->Close();
  }
};

}  // namespace

void SetBaseURL(std::string url) {
  Package& pkg = Pkg();
  core::MutexLock lk(pkg.mu);
  pkg.base_url = std::move(url);
}

std::string BaseURL() {
  Package& pkg = Pkg();
  core::MutexLock lk(pkg.mu);
  return pkg.base_url;
}

void SetVersionPath(std::string segment) {
  Package& pkg = Pkg();
  core::MutexLock lk(pkg.mu);
  pkg.version_path = std::move(segment);
}

std::string VersionPath() {
  Package& pkg = Pkg();
  core::MutexLock lk(pkg.mu);
  return pkg.version_path;
}

core::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::copy_n(data_.data() + pos_, k, buf);
  pos_ += k;
  return k;
}

Client::Client(std::string token) : token_(std::move(token)) {
  Headers["Accept"] = std::string(kJsonType);
  Headers["Cache-Control"] = "no-cache, no-store";
  Headers["Pragma"] = "no-cache";
  Headers["Authorization"] = "Bearer " + token_;
  Headers["User-Agent"] = std::string(kClientName) + "/" + std::string(kClientVersion);
}

std::shared_ptr<Client> NewClient(std::string token) {
  auto c = std::make_shared<Client>(std::move(token));
  Package& pkg = Pkg();
  core::MutexLock lk(pkg.mu);
  pkg.clients.push_back(c);
  return c;
}

std::string EndpointKey(std::string_view path) {
  if (path.size() <= 1 || path[0] != '/') return "_";
  std::string_view rest = path.substr(1);
  std::string_view seg = rest.substr(0, rest.find('/'));
  if (seg.empty()) return "_";
  return std::string(seg);
}

std::string EncodeQuery(const Query& query) {
  if (query.empty()) return "";
  std::string out = "?";
  bool first = true;
  for (const auto& [k, v] : query) {  // a std::map iterates sorted by name
    if (!first) out += '&';
    first = false;
    core::AppendQueryEscaped(out, k);
    out += '=';
    core::AppendQueryEscaped(out, v);
  }
  return out;
}

ApiResult Client::makeRequest(const std::string& method, const std::string& path,
                              const Query& query, Body body, const Out& out) {
  std::optional<Stream> stream;
  if (auto* s = std::get_if<Stream>(&body)) stream = std::move(*s);
  StreamCloser closer{stream};

  // Read-only mode sends nothing that could change the service's state.
  if (readOnly_ && method != "GET" && method != "HEAD") {
    ApiResponse synthetic;
    synthetic.status_code = 200;
    synthetic.status = "200 OK";
    return {synthetic, core::Error()};
  }

  http::Request req;
  req.method = method;
  std::string content_type(kJsonType);
  std::string content_encoding;
  uint64_t sent = 0;

  if (auto* value = std::get_if<nlohmann::ordered_json>(&body)) {
    std::string text = EncodeJson(*value);
    // Every JSON body travels compressed, the way a stream asking for it does.
    stream = Stream::FromBytes(std::move(text), std::string(kJsonType), "", true);
  }
  if (stream) {
    content_type = stream->ContentType();
    content_encoding = stream->ContentEncoding();
    if (stream->GzipIt()) {
      core::Result<std::string> gz = gzipStream(*stream, compressionLevel_);
      if (!gz.ok()) return {std::nullopt, gz.error()};
      sent = gz.value().size();
      req.body = std::move(gz.value());
      content_encoding = "gzip";
    } else {
      core::ByteReader* src = &stream->Reader();
      req.reader = [src](char* buf, size_t n) { return src->Read(buf, n); };
      // A stream that knows its length (bytes in memory) declares it, so that the bytes
      // are counted below; others go chunked.
      std::optional<uint64_t> length = stream->Length();
      req.reader_length = length ? static_cast<int64_t>(*length) : -1;
    }
  }

  req.url = BaseURL() + "/" + VersionPath() + path + EncodeQuery(query);
  if (core::Error err = http::CheckUrl(req.url)) return {std::nullopt, err};

  for (const auto& [name, value] : Headers) SetHeader(req.headers, name, value);
  SetHeader(req.headers, "Content-Type", content_type);
  if (!content_encoding.empty()) SetHeader(req.headers, "Content-Encoding", content_encoding);
  if (const auto* w = std::get_if<StreamWriter>(&out)) {
    if (!w->content_type.empty()) SetHeader(req.headers, "Accept", w->content_type);
    if (!w->content_encoding.empty())
      SetHeader(req.headers, "Accept-Encoding", w->content_encoding);
  }
  req.timeout = timeout_;
  // An answer without a target is only told about, by its size and first bytes.
  if (std::holds_alternative<std::monostate>(out)) {
    req.body_policy = http::BodyPolicy::kDrain;
    req.max_body = kUnexpectedPayloadShown;
  }

  http::Outcome sentOutcome = http::Do(req);

  ApiResult result;
  result.error = sentOutcome.error;
  const std::string* raw_body = nullptr;
  int64_t body_bytes = 0;
  if (sentOutcome.response) {
    http::Response& r = *sentOutcome.response;
    ApiResponse resp;
    resp.status_code = r.status;
    resp.status = r.status_text;
    resp.headers = r.headers;
    resp.content_length = r.content_length;
    resp.request_method = r.request_method;
    resp.request_url = r.request_url;
    resp.request_content_length = r.request_content_length;
    result.response = std::move(resp);
    raw_body = &r.body;
    body_bytes = r.body_bytes;
    if (sent == 0 && r.request_content_length > 0)
      sent = static_cast<uint64_t>(r.request_content_length);
    if (result.error.ok() && http::IsRedirect(r))
      result.error = core::Error(method + " " + req.url + ": " + std::string(kRedirectRefused));
  } else if (result.error.ok()) {
    result.error = core::Error("HTTP nil response");
  }

  if (result.error.ok() && result.response->status_code > 299) {
    result.error = core::Error(
        fmt::format("HTTP Status Code: {} [sending {} bytes]", result.response->status, sent));
  }

  // An error answer too large to keep whole came with only its first bytes (the
  // transport drained the rest); a part of a body is handed to no target.
  bool cut_short = raw_body != nullptr && body_bytes > static_cast<int64_t>(raw_body->size());
  bool consumed = false;
  if (result.response && !std::holds_alternative<std::monostate>(out) &&
      result.response->content_length != 0 && method != "HEAD" && !cut_short) {
    consumed = true;
    core::Error err;
    if (const auto* w = std::get_if<StreamWriter>(&out)) {
      if (!raw_body->empty()) err = w->write(*raw_body);
    } else {
      err = DecodeAnswer(*raw_body, result.response->content_length, std::get<JsonTarget>(out));
    }
    if (result.error.ok() && err) result.error = err;
  }

  Count(path, sent);

  // The body has been read to its end by the transport; what is left is to tell about an
  // answer nobody asked for.
  if (raw_body != nullptr && body_bytes > 0 && result.error.ok() && !consumed && log_ != nullptr) {
    log_->Warnf("{} {} unexpected payload[{}] {}", method, path, body_bytes,
                core::Quote(PrintablePrefix(*raw_body)));
  }
  return result;
}

void Client::Count(const std::string& path, uint64_t sent) {
  core::MutexLock lk(statsMux_);
  requestCount_++;
  if (sent > 0) bytesSent_[EndpointKey(path)] += sent;
}

Stats Client::GetStats() const {
  core::MutexLock lk(statsMux_);
  Stats s;
  s.requests = requestCount_;
  s.per_endpoint = bytesSent_;
  for (const auto& [k, v] : bytesSent_) s.bytes += v;
  return s;
}

Stats GetStats() {
  Package& pkg = Pkg();
  core::MutexLock lk(pkg.mu);
  Stats total;
  for (const auto& c : pkg.clients) {
    Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [k, v] : s.per_endpoint) total.per_endpoint[k] += v;
  }
  return total;
}

}  // namespace plx::api
