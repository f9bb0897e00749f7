// The request and answer types of the API client: body sources and pass-through streams,
// response targets, the response record and the call result, and the client's logger.
//
// Ownership: a Stream shares its source with its copies; closing any copy closes the source
// once. A JsonTarget made by DecodeInto refers to its target, which must outlive the call.
// Threads: these are plain values; a ByteSource is read by one request at a time.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace plx::api {

// Receives the client's warnings.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void WarnMessage(std::string_view message) = 0;

  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    WarnMessage(fmt::format(f, std::forward<A>(a)...));
  }
};

// A byte source for request bodies.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Bytes written into buf (at most n); 0 at the end of input.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
  // The number of bytes left when known in advance.
  virtual std::optional<uint64_t> Length() const { return std::nullopt; }
  virtual void Close() {}
};

// Bytes held in memory; its length is known.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> Read(char* buf, size_t n) override;
  std::optional<uint64_t> Length() const override { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A request body passed through instead of being encoded as JSON. Closing it closes its
// source the first time only, so the caller and makeRequest may both close it.
class Stream {
 public:
  Stream(std::shared_ptr<ByteSource> reader, std::string content_type, std::string content_encoding,
         bool gzip_it)
      : reader_(std::move(reader)),
        content_type_(std::move(content_type)),
        content_encoding_(std::move(content_encoding)),
        gzip_it_(gzip_it),
        closed_(std::make_shared<std::once_flag>()) {}

  ByteSource& Reader() const { return *reader_; }
  const std::string& ContentType() const { return content_type_; }
  const std::string& ContentEncoding() const { return content_encoding_; }
  bool GzipIt() const { return gzip_it_; }
  void Close() const {
    std::call_once(*closed_, [this] { reader_->Close(); });
  }

 private:
  std::shared_ptr<ByteSource> reader_;
  std::string content_type_;
  std::string content_encoding_;
  bool gzip_it_;
  std::shared_ptr<std::once_flag> closed_;
};

// A response target that receives the raw answer body; content_type and content_encoding,
// when not empty, are asked for with Accept and Accept-Encoding.
struct StreamWriter {
  std::function<core::Error(std::string_view chunk)> write;
  std::string content_type;
  std::string content_encoding;
};

// A response target that takes the decoded JSON answer; its error becomes the call's.
using JsonTarget = std::function<core::Error(const nlohmann::json& value)>;

// A JsonTarget that converts the answer into `target` (which must outlive the call); a
// null answer leaves `target` unchanged.
template <class T>
JsonTarget DecodeInto(T& target) {
  return [&target](const nlohmann::json& value) -> core::Error {
    // A null answer leaves the target at its empty value, whatever its type.
    if (value.is_null()) return core::Error();
    try {
      value.get_to(target);
    } catch (const nlohmann::json::exception& e) {
      return core::Error(e.what());
    }
    return core::Error();
  };
}

using Body = std::variant<std::monostate, Stream, nlohmann::ordered_json>;
using Out = std::variant<std::monostate, StreamWriter, JsonTarget>;
using Query = std::map<std::string, std::string>;

// The HTTP answer of a call; its body has been consumed or drained.
struct ApiResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t content_length = -1;  // -1: not declared
  // The request that was sent (headers are not kept: they hold the token).
  std::string request_method;
  std::string request_url;
  int64_t request_content_length = -1;
};

// The outcome of one call: the response whenever the HTTP layer produced one, also beside
// an error.
struct ApiResult {
  std::optional<ApiResponse> response;
  core::Error error;

  bool ok() const { return error.ok(); }
};

}  // namespace plx::api
