/*
 * Turns series payloads into request streams for the client, and packs or unpacks them without
 * sending. The two posting overloads differ in who compresses: the caller beforehand, or
 * makeRequest on the way out.
 */
#include "api/metrics.h"

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "payload/json_writer.h"
#include "payload/series_codec.h"

namespace plx::api {

namespace {
constexpr std::string_view kJsonType = "application/json";
}

ApiResult MetricsService::AddSeriesCompressed(std::string compressed) {
  // The encoding is named here because makeRequest, told not to compress, sends the reader's bytes
  // and this label as they are.
  Stream body = Stream::FromBytes(std::move(compressed), std::string(kJsonType), "gzip", false);
  return client_.makeRequest("POST", std::string(kSeriesPath), {}, std::move(body), {});
}

ApiResult MetricsService::AddSeriesCompressed(const payload::Payload& records) {
  core::Result<std::string> json = payload::EncodePayloadJson(records);
  // A payload that cannot be encoded ends here with no response, before any request is made or
  // counted.
  if (!json.ok()) return {std::nullopt, json.error()};
  Stream body = Stream::FromBytes(std::move(json.value()), std::string(kJsonType), "", true);
  return client_.makeRequest("POST", std::string(kSeriesPath), {}, std::move(body), {});
}

core::Result<std::string> MetricsService::GetSeriesCompressed(
    const payload::Payload& records) const {
  return payload::GetSeriesCompressed(records, client_.CompressionLevel());
}

core::Result<payload::Payload> MetricsService::UncompressSeries(std::string_view bytes) const {
  return payload::UncompressSeries(bytes);
}

}  // namespace plx::api
