// Arbitrary bytes as an API answer body, decoded into every record the client reads: must
// never crash, exhaust the stack or read out of bounds; a decoded record must encode again
// as valid JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "api/answer.h"
#include "api/decode_into.h"
#include "api/json_encode.h"
#include "api/records.h"

namespace {

template <class T>
void DecodeAndEncode(std::string_view body) {
  T record{};
  plx::core::Error err = plx::api::DecodeAnswer(body, -1, plx::api::DecodeInto(record));
  if (!err.ok()) return;
  std::string text = plx::api::EncodeJson(nlohmann::ordered_json(record));
  if (!nlohmann::json::accept(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  DecodeAndEncode<std::map<std::string, nlohmann::json>>(body);
  DecodeAndEncode<plx::api::ConfigData>(body);
  DecodeAndEncode<plx::api::AgentStatus>(body);
  DecodeAndEncode<plx::api::Event>(body);
  return 0;
}
