/*
 * Packs a metrics series into one compressed JSON object and uploads it under a key built from its
 * own contents. TimedDumpToS3 times and logs a DumpToS3 call. DumpToS3 checks the settings, finds
 * the start time for the key and picks the region, then S3Dumpster::Dump serialises, compresses,
 * hashes and uploads, in that order. Failures come back in Outcome, and one that happens before
 * the upload leaves its key empty.
 */
#include "archive/dump.h"

#include <absl/strings/escaping.h>

#include <openssl/evp.h>

#include <chrono>

#include "compress/gzip.h"
#include "core/textfmt.h"
#include "log/log.h"
#include "payload/json_writer.h"

namespace plx::archive {

namespace {
constexpr std::string_view kContentType = "application/x-gzip";
constexpr std::string_view kAcl = "private";
constexpr std::string_view kRegion = "us-east-1";
}  // namespace

std::string Sha(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return absl::BytesToHexString(absl::string_view(reinterpret_cast<const char*>(digest), len));
}

S3Dumpster S3Dumpster::New(std::string_view bucket, std::string_view accessKey,
                           std::string_view secretKey) {
  S3 client(Auth{std::string(accessKey), std::string(secretKey)}, RegionNamed(kRegion));
  return S3Dumpster(client, bucket);
}

S3Dumpster::Outcome S3Dumpster::Dump(std::string_view start, std::string_view endpoint,
                                     std::string_view token, uint32_t hostId,
                                     const payload::Payload& series) const {
  std::string json = "{\"Endpoint\":";
  payload::AppendJsonString(endpoint, json);
  json += ",\"Token\":";
  payload::AppendJsonString(token, json);
  json += ",\"OSHostID\":" + std::to_string(hostId) + ",\"Metrics\":";
  if (core::Error err = payload::AppendPayloadJson(series, json)) return {"", err};
  json += '}';

  auto gz = compress::Gzip(json, compress::kDefaultLevel);
  if (!gz.ok()) return {"", gz.error()};
  // The hash covers the compressed bytes, so the key can only be built after Gzip. Start
  // 1700000000 gives "dump-1700000000-", 64 hex digits and ".json.gz".
  std::string key = "dump-" + std::string(start) + "-" + Sha(gz.value()) + ".json.gz";
  PutResult put = bucket_.Put(key, gz.value(), kContentType, kAcl);
  return {std::move(key), put.error};
}

S3Dumpster::Outcome DumpToS3(const DumpSettings& settings, const payload::Payload& series) {
  // An empty endpoint or token is accepted; only the values needed for the upload itself are
  // required.
  if (settings.bucket.empty() || settings.access_key.empty() || settings.secret_key.empty())
    return {"", core::Error("dumpster not configured")};
  // Records without metrics are skipped only in the search for a start time; Dump still gets the
  // whole series. The null check below also keeps front() from being called on an empty list.
  const payload::HostMetrics* first = nullptr;
  for (const auto& hm : series) {
    if (!hm.Metrics.empty()) {
      first = &hm;
      break;
    }
  }
  if (!first) return {"", core::Error("empty metrics array")};
  S3Dumpster dumpster =
      settings.region
          ? S3Dumpster(S3(Auth{settings.access_key, settings.secret_key}, *settings.region),
                       settings.bucket)
          : S3Dumpster::New(settings.bucket, settings.access_key, settings.secret_key);
  // The cast keeps the low 32 bits: host id 4294967301 (2^32 + 5) is stored as 5.
  return dumpster.Dump(std::to_string(first->Metrics.front().StartTs), settings.endpoint,
                       settings.token, static_cast<uint32_t>(settings.host_id), series);
}

void TimedDumpToS3(const DumpSettings& settings, const payload::Payload& series,
                   std::string_view caller) {
  const auto t0 = std::chrono::steady_clock::now();
  S3Dumpster::Outcome out = DumpToS3(settings, series);
  const std::string elapsed = core::FormatDuration(std::chrono::steady_clock::now() - t0);
  if (out.error) {
    // Errors that DumpToS3 returns before trying an upload are logged through this branch too.
    log::Printf("{}: discarding oldest sample: upload error: {} [request time: {}]", caller,
                out.error.message(), elapsed);
  } else {
    log::Printf("{}: sample archived ({}) [request time: {}]", caller, out.key, elapsed);
  }
}

}  // namespace plx::archive
