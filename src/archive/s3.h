// A minimal object-store client: enough to upload one object to a bucket with a signed
// request (REST signature version 2) and to turn an error answer into an S3Error.
//
// Ownership: S3 and Bucket hold configuration only (copies); Bucket keeps a copy of its
// client, so either may be destroyed first. Threads: both may be used from several tasks
// at once; each request has its own record. The region catalogue is read-only.
// Errors: returned as values. The secret key never appears in an error text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "archive/sign.h"
#include "core/clock.h"
#include "core/error.h"

namespace plx::archive {

struct Auth {
  std::string AccessKey;
  std::string SecretKey;
};

struct Region {
  std::string Name;
  std::string S3Endpoint;        // scheme and host, no path
  std::string S3BucketEndpoint;  // "${bucket}" template for virtual-host addressing; "" = path
  bool S3LocationConstraint = false;
  bool S3LowercaseBucket = false;
};

// The nine known regions by name.
const std::map<std::string, Region>& Regions();
// The region record of `name`; throws ProgrammingError for an unknown name.
const Region& RegionNamed(std::string_view name);

// The error of a failed request: the service's XML error document plus the HTTP status.
// Its text is Message (or the status text when the service gave none).
struct S3Error {
  int StatusCode = 0;
  std::string Code;
  std::string Message;
  std::string BucketName;
  std::string RequestId;
  std::string HostId;
};

// The result of an upload: no error, a transport error (text only), or a service error.
struct PutResult {
  core::Error error;               // empty on success
  std::optional<S3Error> service;  // set when the service answered with an error status
  bool ok() const { return error.ok(); }
};

class Bucket;

class S3 {
 public:
  // `clock` gives the time of the Date header; it must outlive the client and its buckets.
  S3(Auth auth, Region region, core::Clock& clock = core::SystemClock());

  // The bucket handle; the name is lower-cased where the region asks for it.
  Bucket GetBucket(std::string_view name) const;

  const Auth& GetAuth() const { return auth_; }
  const Region& GetRegion() const { return region_; }
  core::Clock& GetClock() const { return clock_; }

 private:
  Auth auth_;
  Region region_;
  core::Clock& clock_;
};

class Bucket {
 public:
  Bucket(S3 client, std::string name) : client_(std::move(client)), name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

  // Uploads `data` under `path` (a leading "/" is added when missing) with the content
  // type and canned access control; status 200 or 204 is success.
  PutResult Put(std::string_view path, std::string_view data, std::string_view contentType,
                std::string_view acl) const;

 private:
  S3 client_;
  std::string name_;
};

namespace detail {

// One request, prepared and signed before it is sent (exposed for tests).
struct S3Request {
  std::string method;
  std::string bucket;
  std::string path;
  std::string signpath;
  Multimap params;
  Multimap headers;
  std::string baseurl;
  std::optional<std::string_view> payload;  // the caller keeps the bytes alive
  bool prepared = false;
};

// Fills in the method, paths, base URL, Host and Date headers, and signs.
core::Error Prepare(const S3& client, S3Request& req);
// The request URL: base URL with the request path and the sorted, form-encoded query.
core::Result<std::string> RequestUrl(const S3Request& req);
// Sends a prepared request through the process-wide HTTP transport.
PutResult Run(const S3Request& req);
// The error for a non-success answer: the XML error document's fields and the status.
S3Error BuildError(int status, std::string_view statusText, std::string_view body);

}  // namespace detail

}  // namespace plx::archive
