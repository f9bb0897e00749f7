/*
 * Finds the region and credentials, then sends signed JSON requests for parameter pages and turns
 * the answers into ParameterPage values. Resolution works through an AwsLookup, falling from the
 * environment to INI files and finally to instance metadata, and stops at the first usable source.
 * Each page request is built from one timestamp, one body and one header list that are both signed
 * and sent, since the service recomputes the signature from what it receives. Failures come back
 * as core::Error values with a prefix naming the stage, and an empty answer is passed on as an
 * absent page.
 */
#include "config/ssm_client.h"

#include <absl/strings/escaping.h>
#include <absl/strings/str_cat.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "core/json_parse.h"
#include "http/transport.h"

namespace plx::config {
namespace {

constexpr char kDefaultMetadataEndpoint[] = "http://169.254.169.254";
// Applies to each metadata request. Resolving credentials can take three of them (token, role
// name, credentials), so it may wait about six seconds in total.
constexpr std::chrono::milliseconds kMetadataTimeout{2000};
constexpr std::chrono::milliseconds kRequestTimeout{30000};

std::string Lower(std::string s) {
  // The cast matters because std::tolower is undefined for negative values, which a plain char may
  // hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Hex(const unsigned char* p, size_t n) {
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(p), n));
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(md, sizeof md);
}

// Returns the raw 32 bytes, not hex, because SignV4 feeds each result in as the key of the next
// step.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// One section of an INI-style file: key -> value.
std::optional<std::map<std::string, std::string>> IniSection(const std::string& path,
                                                             const std::string& section) {
  std::ifstream in(path);
  // A file that cannot be opened gives the same absent result as a missing section, so callers
  // simply move on to the next source.
  if (!in) return std::nullopt;
  std::optional<std::map<std::string, std::string>> out;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      inside = Trim(std::string_view(t).substr(1, t.size() - 2)) == section;
      // A section that appears twice is merged, with later keys replacing earlier ones; a section
      // present but empty gives an empty map.
      if (inside && !out) out.emplace();
      continue;
    }
    // The first "=" splits the line, so a value that itself contains "=" stays whole. Being inside
    // the section implies that `out` has been created, which the dereference below relies on.
    const size_t eq = t.find('=');
    if (!inside || eq == std::string::npos) continue;
    (*out)[Lower(Trim(std::string_view(t).substr(0, eq)))] =
        Trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

std::string EnvOr(const AwsLookup& l, const std::string& name, const std::string& fallback) {
  std::optional<std::string> v = l.env(name);
  // A variable that is set but empty counts as unset.
  return v && !v->empty() ? *v : fallback;
}

std::string Profile(const AwsLookup& l) {
  return EnvOr(l, "AWS_PROFILE", "default");
}

std::optional<std::map<std::string, std::string>> ConfigFileProfile(const AwsLookup& l) {
  const std::string path = EnvOr(l, "AWS_CONFIG_FILE", l.home + "/.aws/config");
  const std::string p = Profile(l);
  // The config file puts "profile " before every name but the default: with AWS_PROFILE set to
  // "dev" the section is "profile dev" here, but plain "dev" in the credentials file.
  return IniSection(path, p == "default" ? p : "profile " + p);
}

// Instance metadata with a session token (IMDSv2).
class Metadata {
 public:
  // Only the word "true", in any case, disables the lookups; "1" does not. Trailing slashes are
  // removed because the paths appended later begin with one.
  explicit Metadata(const AwsLookup& l)
      : base_(EnvOr(l, "AWS_EC2_METADATA_SERVICE_ENDPOINT", kDefaultMetadataEndpoint)),
        disabled_(Lower(EnvOr(l, "AWS_EC2_METADATA_DISABLED", "")) == "true") {
    while (base_.ends_with('/')) base_.pop_back();
  }

  core::Result<std::string> Get(const std::string& path) {
    if (disabled_) return core::Error("instance metadata is disabled");
    // The session token is fetched by the first Get and reused by later ones on the same object. A
    // failed fetch leaves it empty, so the next Get tries again. The requested lifetime is 21600
    // seconds, six hours.
    if (token_.empty()) {
      http::Request put;
      put.method = "PUT";
      put.url = base_ + "/latest/api/token";
      put.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
      put.body = "";
      put.timeout = kMetadataTimeout;
      core::Result<std::string> t = Body(put);
      if (!t.ok()) return t.error();
      token_ = t.value();
    }
    http::Request get;
    get.url = base_ + path;
    get.headers = {{"X-aws-ec2-metadata-token", token_}};
    get.timeout = kMetadataTimeout;
    return Body(get);
  }

 private:
  static core::Result<std::string> Body(const http::Request& req) {
    http::Outcome o = http::Do(req);
    if (o.error) return core::Error("instance metadata: " + o.error.message());
    // Any status but 200 is an error. The message carries the URL and status text but not the
    // body, which for some paths holds credentials.
    if (o.response->status != 200)
      return core::Error(
          fmt::format("instance metadata: {} answered {}", req.url, o.response->status_text));
    return Trim(o.response->body);
  }

  std::string base_;
  bool disabled_;
  std::string token_;
};

// Formats the current time in UTC, as the trailing "Z" promises; local time would put the
// signature's timestamp off by the zone offset.
std::string AmzDateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Host (with port) and the path of an absolute URL.
std::pair<std::string, std::string> HostAndPath(const std::string& url) {
  // "host:8000/a" gives "host:8000" and "/a"; without a slash after the host the path is "/". The
  // port is kept because it belongs in the signed Host header.
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', start);
  if (slash == std::string::npos) return {url.substr(start), "/"};
  return {url.substr(start, slash - start), url.substr(slash)};
}

}  // namespace

AwsLookup AwsLookup::Process() {
  AwsLookup l;
  l.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  const char* home = std::getenv("HOME");
  // Without HOME the default file paths begin at the root directory, as in "/.aws/credentials".
  l.home = home ? home : "";
  return l;
}

core::Result<AwsCredentials> ResolveCredentials(const AwsLookup& l) {
  const std::string ak = EnvOr(l, "AWS_ACCESS_KEY_ID", "");
  const std::string sk = EnvOr(l, "AWS_SECRET_ACCESS_KEY", "");
  // Both halves of the key pair must be present; a lone one is ignored and the search goes on to
  // the files.
  if (!ak.empty() && !sk.empty()) return AwsCredentials{ak, sk, EnvOr(l, "AWS_SESSION_TOKEN", "")};

  const std::string credPath =
      EnvOr(l, "AWS_SHARED_CREDENTIALS_FILE", l.home + "/.aws/credentials");
  // Both files are read before the loop starts, and their order here sets the precedence. Key,
  // secret and token are taken from the same section, so values from different sources are not
  // mixed.
  for (const auto& section : {IniSection(credPath, Profile(l)), ConfigFileProfile(l)}) {
    if (!section) continue;
    auto get = [&](const char* k) {
      auto it = section->find(k);
      return it == section->end() ? std::string() : it->second;
    };
    if (!get("aws_access_key_id").empty() && !get("aws_secret_access_key").empty())
      return AwsCredentials{get("aws_access_key_id"), get("aws_secret_access_key"),
                            get("aws_session_token")};
  }

  Metadata md(l);
  core::Result<std::string> role = md.Get("/latest/meta-data/iam/security-credentials/");
  if (!role.ok())
    return core::Error("no AWS credentials found (environment, shared files, " +
                       role.error().message() + ")");
  // The answer lists role names, one per line, and the first is used. With no newline, find
  // returns npos and substr keeps the whole text.
  const std::string name = role.value().substr(0, role.value().find('\n'));
  core::Result<std::string> doc = md.Get("/latest/meta-data/iam/security-credentials/" + name);
  if (!doc.ok()) return doc.error();
  core::Result<nlohmann::json> j = core::ParseJson(doc.value());
  if (!j.ok() || !j->is_object()) return core::Error("instance metadata: malformed credentials");
  AwsCredentials c;
  // A missing or non-string field becomes empty, so the one check below covers every malformed key
  // or secret. The session token may be empty.
  auto str = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.accessKey = str("AccessKeyId");
  c.secretKey = str("SecretAccessKey");
  c.sessionToken = str("Token");
  if (c.accessKey.empty() || c.secretKey.empty())
    return core::Error("instance metadata: malformed credentials");
  return c;
}

core::Result<std::string> ResolveRegion(const AwsLookup& l) {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    const std::string v = EnvOr(l, name, "");
    if (!v.empty()) return v;
  }
  if (auto section = ConfigFileProfile(l)) {
    auto it = section->find("region");
    // An empty "region" entry does not end the search; instance metadata is asked next.
    if (it != section->end() && !it->second.empty()) return it->second;
  }
  // This object is separate from the one in ResolveCredentials, so it obtains its own session
  // token.
  Metadata md(l);
  core::Result<std::string> r = md.Get("/latest/meta-data/placement/region");
  if (r.ok() && !r.value().empty()) return r.value();
  // When metadata did answer, but with empty text, there is no error message to quote, so only the
  // source is named.
  return core::Error("no AWS region found (AWS_REGION, AWS_DEFAULT_REGION, config file, " +
                     (r.ok() ? std::string("instance metadata") : r.error().message()) + ")");
}

std::string SignV4(std::string_view method, std::string_view path, std::string_view query,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string_view body, std::string_view region, std::string_view service,
                   const AwsCredentials& creds, std::string_view amzDate) {
  // Signature Version 4 wants lower-case header names in sorted order, which the map provides.
  // Names that differ only in case collapse into one entry, the last value winning.
  std::map<std::string, std::string> canon;
  for (const auto& [k, v] : headers) canon[Lower(k)] = Trim(v);
  std::string canonHeaders, signedHeaders;
  for (const auto& [k, v] : canon) {
    absl::StrAppend(&canonHeaders, k, ":", v, "\n");
    if (!signedHeaders.empty()) signedHeaders += ";";
    signedHeaders += k;
  }
  // canonHeaders already ends in a newline, so the format yields the blank line required before
  // the signed header names. Method, path and query go in exactly as given, so the caller must
  // pass them in canonical, encoded form.
  const std::string canonical = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, path, query,
                                            canonHeaders, signedHeaders, Sha256Hex(body));
  // The first eight characters, YYYYMMDD, go into both the scope and the signing key; amzDate must
  // also equal the X-Amz-Date header that is sent.
  const std::string_view day = amzDate.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", day, region, service);
  const std::string toSign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amzDate, scope, Sha256Hex(canonical));
  // Each HMAC becomes the key of the next, tying the result to day, region and service. The order
  // must match the scope string, or the service derives a different key.
  std::string key = Hmac("AWS4" + creds.secretKey, day);
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  // Only this last result is written as hex; the derived keys stay raw bytes.
  const std::string sig = Hmac(key, toSign);
  return fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                     creds.accessKey, scope, signedHeaders,
                     Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
}

SsmClient::SsmClient(std::string endpoint, std::string region, AwsCredentials creds)
    : endpoint_(std::move(endpoint)), region_(std::move(region)), creds_(std::move(creds)) {
  while (endpoint_.ends_with('/')) endpoint_.pop_back();
}

core::Result<std::optional<ParameterPage>> SsmClient::GetParametersByPath(
    const std::string& path, const std::optional<std::string>& nextToken) {
  // "Recursive" is not sent, so only parameters directly under the path are asked for, and
  // decrypted values are requested explicitly.
  nlohmann::ordered_json req = {{"Path", path}, {"WithDecryption", true}};
  if (nextToken) req["NextToken"] = *nextToken;
  const std::string body = req.dump();
  // Host and path are cut from the same text that becomes the request URL, so what is signed is
  // what is requested.
  const auto [host, urlPath] = HostAndPath(endpoint_ + "/");
  const std::string amzDate = AmzDateNow();
  std::vector<std::pair<std::string, std::string>> signedHeaders = {
      {"Content-Type", "application/x-amz-json-1.1"},
      {"Host", host},
      {"X-Amz-Date", amzDate},
      {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
  // Must be added before signing, because temporary credentials need their token among the signed
  // headers here.
  if (!creds_.sessionToken.empty())
    signedHeaders.push_back({"X-Amz-Security-Token", creds_.sessionToken});
  http::Request r;
  r.method = "POST";
  r.url = endpoint_ + "/";
  r.headers = signedHeaders;
  // Authorization goes only into the request's copy of the list, as a signature cannot cover
  // itself.
  r.headers.push_back({"Authorization", SignV4("POST", urlPath, "", signedHeaders, body, region_,
                                               "ssm", creds_, amzDate)});
  r.body = body;
  r.timeout = kRequestTimeout;
  http::Outcome o = http::Do(r);
  if (o.error) return core::Error("parameter store: " + o.error.message());
  const http::Response& resp = *o.response;
  if (resp.status != 200) {
    std::string what = resp.status_text;
    core::Result<nlohmann::json> e = core::ParseJson(resp.body);
    if (e.ok() && e->is_object()) {
      const std::string type = e->value("__type", std::string());
      std::string msg = e->value("message", std::string());
      if (msg.empty()) msg = e->value("Message", std::string());
      // A type such as "prefix#Throttled" is shortened to "Throttled". Without "#", find returns
      // npos, adding 1 wraps to 0 and the whole type is kept. If no type is given, the HTTP status
      // text stands.
      if (!type.empty()) what = type.substr(type.find('#') + 1) + ": " + msg;
    }
    return core::Error(fmt::format("parameter store: GetParametersByPath {}: {}", path, what));
  }
  // A blank body, like a JSON null further down, is a successful result without a page;
  // ReadParameterStore turns it into its unexpected EOF error.
  if (Trim(resp.body).empty()) return std::optional<ParameterPage>();
  core::Result<nlohmann::json> doc = core::ParseJson(resp.body);
  if (!doc.ok()) return core::Error("parameter store: " + doc.error().message());
  if (doc->is_null()) return std::optional<ParameterPage>();
  if (!doc->is_object()) return core::Error("parameter store: the answer is not a JSON object");
  ParameterPage page;
  // Missing and non-string fields both become absent rather than failing the page.
  auto text = [](const nlohmann::json& o, const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // If "Parameters" is missing or not an array, the page has no entries, but its token is still
  // returned and paging can go on.
  if (auto it = doc->find("Parameters"); it != doc->end() && it->is_array()) {
    for (const nlohmann::json& p : *it) {
      if (!p.is_object()) {
        // Keeps a place for an entry that is not an object; ReadParameterStore skips it.
        page.parameters.push_back(std::nullopt);
        continue;
      }
      page.parameters.push_back(StoredParameter{text(p, "Name"), text(p, "Value")});
    }
  }
  page.nextToken = text(doc.value(), "NextToken");
  return std::optional<ParameterPage>(std::move(page));
}

core::Result<std::unique_ptr<ParameterStoreClient>> MakeSsmClientWith(const AwsLookup& l) {
  // The region is required even with a custom endpoint, since it is part of the signature scope.
  // It is resolved first, so its error is the one reported when credentials are missing too.
  core::Result<std::string> region = ResolveRegion(l);
  if (!region.ok()) return region.error();
  core::Result<AwsCredentials> creds = ResolveCredentials(l);
  if (!creds.ok()) return creds.error();
  std::string endpoint = EnvOr(l, "AWS_ENDPOINT_URL_SSM", EnvOr(l, "AWS_ENDPOINT_URL", ""));
  // Reached when neither endpoint variable holds text; the service variable takes precedence over
  // the general one.
  if (endpoint.empty()) endpoint = fmt::format("https://ssm.{}.amazonaws.com", region.value());
  return std::unique_ptr<ParameterStoreClient>(
      std::make_unique<SsmClient>(endpoint, region.value(), std::move(creds.value())));
}

core::Result<std::unique_ptr<ParameterStoreClient>> MakeSsmClient() {
  return MakeSsmClientWith(AwsLookup::Process());
}

}  // namespace plx::config
