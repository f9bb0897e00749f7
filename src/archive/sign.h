// Request signing for the object store's REST interface (signature version 2,
// HMAC-SHA1). Pure functions of their inputs; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plx::archive {

// Header and query parameter tables: name -> values, as sent.
using Multimap = std::map<std::string, std::vector<std::string>>;

// The string to sign for a request: method, MD5 line, type line, date line, the sorted
// "x-amz-" header lines and the signing path with its sub-resources. With an "Expires"
// query parameter its value is the date line (query-string authentication).
std::string StringToSign(std::string_view method, std::string_view signPath, const Multimap& params,
                         const Multimap& headers);

// Base64 (standard, padded) of HMAC-SHA1 keyed with `secretKey` over `text`.
std::string SignatureOf(std::string_view secretKey, std::string_view text);

// Signs in place: adds "Authorization: AWS <access>:<signature>", or, with "Expires" in
// the query, the query parameters "AWSAccessKeyId" and "Signature".
void Sign(std::string_view accessKey, std::string_view secretKey, std::string_view method,
          std::string_view signPath, Multimap& params, Multimap& headers);

}  // namespace plx::archive
