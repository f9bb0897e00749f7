/*
 * Uploads an object with a signed HTTP request and turns the answer into a PutResult. GetBucket
 * binds a copy of the client to a bucket name; Bucket::Put fills a request record, detail::Prepare
 * settles its paths, base URL and signature, and detail::Run sends it. Prepare must come before
 * Run, since Run uses the path, base URL and headers as it finds them. Endpoints come from a
 * Region, taken from the fixed catalogue or supplied by the caller, and one parser checks the base
 * URL both for the Host header and for the request URL.
 */
#include "archive/s3.h"

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <curl/curl.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "core/textfmt.h"
#include "core/url_escape.h"
#include "http/transport.h"

namespace plx::archive {

namespace {

// Error documents are a few hundred bytes; a longer one is cut and parsed as far as kept.
constexpr size_t kMaxErrorDocument = 64 << 10;

// S3BucketEndpoint stays empty, so regions made here use path addressing. "eu-west-1" falls to the
// last branch and gets a host that begins with "s3-eu-west-1", while the two special names have
// fixed endpoints.
Region MakeRegion(const std::string& name, bool lowercaseAndConstraint) {
  // The provider's published endpoints; us-east-1 uses the global names.
  const bool east = name == "us-east-1";
  const bool china = name == "cn-north-1";
  Region r;
  r.Name = name;
  if (east) {
    r.S3Endpoint = "https://s3.amazonaws.com";
  } else if (china) {
    r.S3Endpoint = "https://s3.cn-north-1.amazonaws.com.cn";
  } else {
    r.S3Endpoint = "https://s3-" + name + ".amazonaws.com";
  }
  r.S3LocationConstraint = lowercaseAndConstraint;
  r.S3LowercaseBucket = lowercaseAndConstraint;
  return r;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;  // with the port, if any
};

// Accepts "scheme://host[:port][/...]" with an http or https scheme and no user part;
// the base URLs here never carry more.
core::Result<ParsedUrl> ParseBaseUrl(const std::string& url) {
  auto bad = [&](std::string_view why) {
    return core::Error("bad S3 endpoint URL " + core::Quote(url) + ": " + std::string(why));
  };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return bad("out of memory");
  // With flags 0 curl does not guess a scheme, so a bare host name ends in the "missing scheme"
  // case.
  switch (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0)) {
    case CURLUE_OK:
      break;
    case CURLUE_BAD_SCHEME:
      return bad("missing scheme");
    case CURLUE_NO_HOST:
      return bad("missing host");
    case CURLUE_BAD_HOSTNAME:
      return bad("invalid host");
    default:
      return bad(curl_url_strerror(rc));
  }
  // Returns nullopt for a part the URL does not have. curl allocates the text it hands out, so it
  // is copied and then released with curl_free.
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  ParsedUrl u;
  u.scheme = part(CURLUPART_SCHEME).value_or("");
  if (u.scheme != "http" && u.scheme != "https") return bad("unsupported scheme");
  if (part(CURLUPART_USER)) return bad("invalid host");
  u.host = part(CURLUPART_HOST).value_or("");
  if (u.host.empty()) return bad("missing host");
  // curl reports a port only when the URL spells one out, so otherwise the host stays bare. An
  // explicit port 9000 on localhost gives "localhost:9000"; a path in the base URL is not kept.
  if (auto port = part(CURLUPART_PORT)) u.host.append(":").append(*port);
  return u;
}

}  // namespace

const std::map<std::string, Region>& Regions() {
  // Built once on first use, which the language makes thread-safe, and const afterwards, so the
  // references that RegionNamed hands out stay valid while the program runs.
  static const std::map<std::string, Region> catalogue = [] {
    std::map<std::string, Region> m;
    for (const char* name : {"ap-northeast-1", "ap-southeast-1", "ap-southeast-2", "eu-west-1",
                             "us-west-1", "us-west-2", "sa-east-1", "cn-north-1"})
      m.emplace(name, MakeRegion(name, true));
    m.emplace("us-east-1", MakeRegion("us-east-1", false));
    return m;
  }();
  return catalogue;
}

const Region& RegionNamed(std::string_view name) {
  const auto& all = Regions();
  auto it = all.find(std::string(name));
  if (it == all.end()) throw core::ProgrammingError("unknown region " + std::string(name));
  return it->second;
}

S3::S3(Auth auth, Region region, core::Clock& clock)
    : auth_(std::move(auth)), region_(std::move(region)), clock_(clock) {}

Bucket S3::GetBucket(std::string_view name) const {
  std::string n(name);
  // A bucket endpoint can put the name into the host part of the URL, so it is lower-cased there
  // whatever the region's flag says. With the catalogue's records "MyBucket" becomes "mybucket" in
  // eu-west-1 and stays as it is in us-east-1.
  if (!region_.S3BucketEndpoint.empty() || region_.S3LowercaseBucket) n = absl::AsciiStrToLower(n);
  return Bucket(*this, std::move(n));
}

PutResult Bucket::Put(std::string_view path, std::string_view data, std::string_view contentType,
                      std::string_view acl) const {
  detail::S3Request req;
  req.method = "PUT";
  req.bucket = name_;
  req.path = std::string(path);
  req.headers["Content-Length"] = {std::to_string(data.size())};
  req.headers["Content-Type"] = {std::string(contentType)};
  // Set before Prepare, because the content type and the x-amz- headers are part of the signed
  // text; a later change would no longer match the signature.
  req.headers["x-amz-acl"] = {std::string(acl)};
  req.payload = data;
  if (core::Error err = detail::Prepare(client_, req)) return PutResult{err, std::nullopt};
  return detail::Run(req);
}

namespace detail {

core::Error Prepare(const S3& client, S3Request& req) {
  const Region& region = client.GetRegion();
  // The path work is done once per record, since a repeated call would put the bucket in front of
  // the path again. Host, Date and the signature further down are renewed on each call.
  if (!req.prepared) {
    req.prepared = true;
    if (req.method.empty()) req.method = "GET";
    req.params = Multimap(req.params);  // signing works on the request's own copies
    req.headers = Multimap(req.headers);
    if (req.path.empty() || req.path.front() != '/') req.path.insert(0, "/");
    // Copied before the bucket goes into path, because the signing path carries the bucket in both
    // addressing styles. Bucket "b" with path "k" signs "/b/k"; path addressing also requests
    // "/b/k", while a bucket endpoint requests "/k".
    req.signpath = req.path;
    if (!req.bucket.empty()) {
      if (region.S3BucketEndpoint.empty()) {
        req.baseurl = region.S3Endpoint;
        req.path = "/" + req.bucket + req.path;
      } else {
        // These characters would change how the finished URL splits into user, host, port and
        // path.
        if (req.bucket.find_first_of("/:@") != std::string::npos)
          return core::Error("bad S3 bucket: " + core::Quote(req.bucket));
        req.baseurl = region.S3BucketEndpoint;
        const std::string kPlaceholder = "${bucket}";
        for (size_t at; (at = req.baseurl.find(kPlaceholder)) != std::string::npos;)
          req.baseurl.replace(at, kPlaceholder.size(), req.bucket);
      }
      req.signpath = "/" + req.bucket + req.signpath;
    } else {
      req.baseurl = region.S3Endpoint;
    }
  }
  auto url = ParseBaseUrl(req.baseurl);
  if (!url.ok()) return url.error();
  req.headers["Host"] = {url->host};
  // The date has to be in place before Sign, which makes it a line of the signed text.
  req.headers["Date"] = {core::FormatRfc1123Utc(client.GetClock().Now())};
  Sign(client.GetAuth().AccessKey, client.GetAuth().SecretKey, req.method, req.signpath, req.params,
       req.headers);
  return {};
}

core::Result<std::string> RequestUrl(const S3Request& req) {
  auto url = ParseBaseUrl(req.baseurl);
  if (!url.ok()) return url.error();
  std::string out = url->scheme + "://" + url->host;
  core::AppendPathEscaped(out, req.path);
  bool first = true;
  for (const auto& [name, values] : req.params) {  // std::map: names sorted
    // Each value becomes a pair of its own: a with values 1 and 2, and b with one empty value,
    // give "?a=1&a=2&b=". A name with no values adds nothing.
    for (const auto& v : values) {
      out += first ? '?' : '&';
      first = false;
      core::AppendQueryEscaped(out, name);
      out += '=';
      core::AppendQueryEscaped(out, v);
    }
  }
  return out;
}

PutResult Run(const S3Request& req) {
  auto url = RequestUrl(req);
  if (!url.ok()) return PutResult{url.error(), std::nullopt};
  http::Request http;
  http.method = req.method;
  http.url = std::move(url.value());
  for (const auto& [name, values] : req.headers) {
    // The body's length is declared by the transport from the body itself.
    if (absl::EqualsIgnoreCase(name, "content-length") || absl::EqualsIgnoreCase(name, "host"))
      continue;
    for (const auto& v : values) http.headers.emplace_back(name, v);
  }
  http.headers.emplace_back("Connection", "close");
  if (req.payload) http.body = std::string(*req.payload);
  // Only an error document is read, and only its first bytes matter.
  http.body_policy = http::BodyPolicy::kDrain;
  http.max_body = kMaxErrorDocument;
  http::Outcome out = http::Do(http);
  if (out.error) return PutResult{out.error, std::nullopt};
  const http::Response& resp = *out.response;
  // Other statuses, including the remaining 2xx codes, are reported as errors built from the
  // answer.
  if (resp.status == 200 || resp.status == 204) return PutResult{};
  S3Error e = BuildError(resp.status, resp.status_text, resp.body);
  return PutResult{core::Error(e.Message), e};
}

S3Error BuildError(int status, std::string_view statusText, std::string_view body) {
  S3Error e;
  pugi::xml_document doc;
  // An empty or unparsable body leaves the text fields empty, and a missing element reads as an
  // empty string; in both cases Message falls back on the status text below.
  if (doc.load_buffer(body.data(), body.size())) {
    pugi::xml_node root = doc.document_element();
    e.Code = root.child_value("Code");
    e.Message = root.child_value("Message");
    e.BucketName = root.child_value("BucketName");
    e.RequestId = root.child_value("RequestId");
    e.HostId = root.child_value("HostId");
  }
  e.StatusCode = status;
  if (e.Message.empty()) e.Message = std::string(statusText);
  return e;
}

}  // namespace detail

}  // namespace plx::archive
