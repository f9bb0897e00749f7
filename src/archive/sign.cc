/*
 * Computes the signature that authenticates a request and stores it in the request's own tables.
 * Sign has StringToSign reduce the request to one text and SignatureOf turn that text into a keyed
 * hash, then puts the result in the query or in a header. The text reflects the tables at the time
 * of the call, so signed headers and parameters must be final before Sign runs.
 */
#include "archive/sign.h"

#include <absl/strings/ascii.h>
#include <absl/strings/escaping.h>
#include <absl/strings/str_cat.h>
#include <absl/strings/str_join.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace plx::archive {

namespace {

// Query parameters that name a sub-resource and so take part in the signature.
constexpr std::array<std::string_view, 19> kSubResources = {
    "acl",
    "location",
    "logging",
    "notification",
    "partNumber",
    "policy",
    "requestPayment",
    "torrent",
    "uploadId",
    "uploads",
    "versionId",
    "versioning",
    "versions",
    "response-content-type",
    "response-content-language",
    "response-expires",
    "response-cache-control",
    "response-content-disposition",
    "response-content-encoding",
};

}  // namespace

std::string StringToSign(std::string_view method, std::string_view signPath, const Multimap& params,
                         const Multimap& headers) {
  std::string md5, ctype, date;
  bool xamzDate = false;
  std::vector<std::string> amz;
  for (const auto& [name, values] : headers) {
    const std::string k = absl::AsciiStrToLower(name);
    if (k == "content-md5") {
      if (!values.empty()) md5 = values.front();
    } else if (k == "content-type") {
      if (!values.empty()) ctype = values.front();
    } else if (k == "date") {
      // x-amz-date displaces Date whichever comes first in the map: the flag blocks a later Date,
      // and clear() drops an earlier one.
      if (!xamzDate && !values.empty()) date = values.front();
    } else if (k.starts_with("x-amz-")) {
      if (k == "x-amz-date") {
        xamzDate = true;
        date.clear();
      }
      amz.push_back(k + ":" + absl::StrJoin(values, ","));
    }
  }
  // Checked after the headers so that it overrides whatever they left in the date line.
  if (auto it = params.find("Expires"); it != params.end() && !it->second.empty())
    date = it->second.front();

  // The map orders names in their original case, where "X-Amz-Meta" comes before "x-amz-acl", so
  // the lower-cased lines need sorting again.
  std::sort(amz.begin(), amz.end());
  std::string amzBlock;
  for (const auto& line : amz) amzBlock += line + "\n";

  std::vector<std::string> sub;
  for (const auto& [name, values] : params) {
    if (std::find(kSubResources.begin(), kSubResources.end(), name) == kSubResources.end())
      continue;
    // An empty value signs as the bare name: "uploads" stays "uploads", while partNumber with
    // value 2 gives "partNumber=2".
    for (const auto& v : values) sub.push_back(v.empty() ? name : absl::StrCat(name, "=", v));
  }
  std::string path(signPath);
  if (!sub.empty()) {
    std::sort(sub.begin(), sub.end());
    path.append("?").append(absl::StrJoin(sub, "&"));
  }

  std::string out;
  out.reserve(64 + amzBlock.size() + path.size());
  // A missing MD5, type or date still leaves its empty line. PUT of "/b/k" with type text/plain,
  // date D and x-amz-acl private gives the lines PUT, (empty), text/plain, D, x-amz-acl:private,
  // /b/k.
  out.append(method).append("\n");
  out.append(md5).append("\n");
  out.append(ctype).append("\n");
  out.append(date).append("\n");
  out.append(amzBlock);
  out.append(path);
  return out;
}

std::string SignatureOf(std::string_view secretKey, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha1(), secretKey.data(), static_cast<int>(secretKey.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &macLen);
  return absl::Base64Escape(absl::string_view(reinterpret_cast<const char*>(mac), macLen));
}

void Sign(std::string_view accessKey, std::string_view secretKey, std::string_view method,
          std::string_view signPath, Multimap& params, Multimap& headers) {
  const bool expires = params.count("Expires") > 0;
  // StringToSign ignores this parameter as well as Signature and Authorization, so adding them
  // does not alter the signed text, and signing again simply replaces them.
  if (expires) params["AWSAccessKeyId"] = {std::string(accessKey)};
  const std::string signature =
      SignatureOf(secretKey, StringToSign(method, signPath, params, headers));
  if (expires) {
    params["Signature"] = {signature};
  } else {
    headers["Authorization"] = {"AWS " + std::string(accessKey) + ":" + signature};
  }
}

}  // namespace plx::archive
