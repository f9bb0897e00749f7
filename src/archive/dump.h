// Archive dumps: when the agent gives up on a unit, its series go to an object-store
// bucket as one gzip-compressed JSON object together with the identity of the agent
// (API endpoint, API token, host id), instead of being dropped.
//
// The object: gzip (default level, no file name, zero modification time) of
//   {"Endpoint":"...","Token":"...","OSHostID":<low 32 bits of the host id>,"Metrics":[...]}
// with Metrics exactly as in the metrics payload, stored under
// "dump-<start>-<sha256 hex of the compressed bytes>.json.gz", content type
// "application/x-gzip", canned access "private". Identical contents give identical keys.
//
// The token travels only inside the object (whoever restores the archive must know whose
// data it is); it and the secret key never appear in a log line or an error text.
// Threads: every dump has its own writer and client; nothing is shared but the process-wide
// HTTP transport. Errors are values; nothing is retried here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/s3.h"
#include "core/error.h"
#include "payload/records.h"

namespace plx::archive {

// Lower-case hex SHA-256 of the bytes.
std::string Sha(std::string_view bytes);

class S3Dumpster {
 public:
  // A writer for `bucket` in us-east-1 (the archive's region).
  static S3Dumpster New(std::string_view bucket, std::string_view accessKey,
                        std::string_view secretKey);
  // A writer for `bucket` in any region record: S3-compatible stores and tests.
  S3Dumpster(const S3& client, std::string_view bucket) : bucket_(client.GetBucket(bucket)) {}

  struct Outcome {
    std::string key;  // set even when the upload failed
    core::Error error;
  };
  // Writes, compresses and uploads one archive object.
  Outcome Dump(std::string_view start, std::string_view endpoint, std::string_view token,
               uint32_t hostId, const payload::Payload& series) const;

 private:
  Bucket bucket_;
};

// Where dumps go and whose data they are (from the agent's options).
struct DumpSettings {
  std::string bucket;      // dump-bucket
  std::string access_key;  // dump-key
  std::string secret_key;  // dump-secret
  std::string endpoint;    // api-uri
  std::string token;       // api-token
  uint64_t host_id = 0;    // host-id; its low 32 bits are stored
  // The object store; empty means the catalogue's us-east-1 record.
  std::optional<Region> region;
};

// Archives the series: "dumpster not configured" when bucket, key or secret is empty,
// "empty metrics array" when no record has a series.
S3Dumpster::Outcome DumpToS3(const DumpSettings& settings, const payload::Payload& series);

// Archives the series and logs the outcome under the caller's name at INFO:
// "<caller>: sample archived (<key>) [request time: <elapsed>]" or
// "<caller>: discarding oldest sample: upload error: <error> [request time: <elapsed>]".
void TimedDumpToS3(const DumpSettings& settings, const payload::Payload& series,
                   std::string_view caller);

}  // namespace plx::archive
