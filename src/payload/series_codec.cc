#include "payload/series_codec.h"

#include "compress/gzip.h"
#include "payload/json_reader.h"
#include "payload/json_writer.h"

namespace plx::payload {

core::Result<std::string> GetSeriesCompressed(const Payload& payload, int level) {
  // Checked first so that a bad setting does not cost a full JSON encoding per unit.
  if (!compress::ValidLevel(level)) return compress::InvalidLevelError(level);
  auto json = EncodePayloadJson(payload);
  if (!json.ok()) return json.error();
  return compress::Gzip(json.value(), level);
}

core::Result<Payload> UncompressSeries(std::string_view bytes) {
  auto json = compress::Gunzip(bytes);
  if (!json.ok()) return json.error();
  return ParsePayloadJson(json.value());
}

}  // namespace plx::payload
