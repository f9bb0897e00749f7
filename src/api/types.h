// The request and answer types of the API client: pass-through body streams, response
// targets, the response record and the call result.
//
// Ownership: a Stream shares its source with its copies; closing any copy closes the source
// once. A JsonTarget made by DecodeInto refers to its target, which must outlive the call.
// Threads: these are plain values; a stream's reader is read by one request at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/byte_stream.h"
#include "core/error.h"

namespace plx::api {

// Bytes held in memory and owned by the reader (a request body built by the client).
class StringReader final : public core::ByteReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> Read(char* buf, size_t n) override;
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A request body passed through instead of being encoded as JSON: a byte reader with what
// the request needs beside the bytes. `length`, when known in advance, is declared as the
// body's length; `close` runs when the first copy of the stream is closed (once in all),
// so the caller and makeRequest may both close it.
class Stream {
 public:
  Stream(std::shared_ptr<core::ByteReader> reader, std::string content_type,
         std::string content_encoding, bool gzip_it, std::optional<uint64_t> length = std::nullopt,
         std::function<void()> close = {})
      : shared_(std::make_shared<Shared>(std::move(reader), std::move(close))),
        content_type_(std::move(content_type)),
        content_encoding_(std::move(content_encoding)),
        gzip_it_(gzip_it),
        length_(length) {}

  // Bytes in memory, with their length declared.
  static Stream FromBytes(std::string data, std::string content_type, std::string content_encoding,
                          bool gzip_it) {
    auto reader = std::make_shared<StringReader>(std::move(data));
    const uint64_t length = reader->size();
    return Stream(std::move(reader), std::move(content_type), std::move(content_encoding), gzip_it,
                  length);
  }

  core::ByteReader& Reader() const { return *shared_->reader; }
  const std::string& ContentType() const { return content_type_; }
  const std::string& ContentEncoding() const { return content_encoding_; }
  bool GzipIt() const { return gzip_it_; }
  std::optional<uint64_t> Length() const { return length_; }
  void Close() const {
    std::call_once(shared_->closed, [this] {
      if (shared_->close) shared_->close();
    });
  }

 private:
  struct Shared {
    Shared(std::shared_ptr<core::ByteReader> r, std::function<void()> c)
        : reader(std::move(r)), close(std::move(c)) {}
    std::shared_ptr<core::ByteReader> reader;
    std::function<void()> close;
    std::once_flag closed;
  };

  std::shared_ptr<Shared> shared_;
  std::string content_type_;
  std::string content_encoding_;
  bool gzip_it_;
  std::optional<uint64_t> length_;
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
