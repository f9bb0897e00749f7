/*
 * Parses JSON text into a document under a byte limit and a nesting limit. ParseJson checks the
 * size first, then runs the library's SAX parser over a handler that forwards the events to a DOM
 * builder writing into the result. A handler that returns false stops the parse, and the text it
 * stored becomes the returned error.
 */
#include "core/json_parse.h"

#include <fmt/format.h>

#include <string>

namespace plx::core {
namespace {

using Json = nlohmann::json;

// Builds the document through the library's own DOM builder, refusing to open a
// container past the depth limit and keeping the text of the first error.
class BoundedSax final : public nlohmann::json_sax<Json> {
 public:
  BoundedSax(Json& out, size_t maxDepth) : dom_(out, false), maxDepth_(maxDepth) {}

  bool null() override { return dom_.null(); }
  bool boolean(bool v) override { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) override { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override {
    return dom_.number_float(v, s);
  }
  bool string(string_t& v) override { return dom_.string(v); }
  bool binary(binary_t& v) override { return dom_.binary(v); }
  bool start_object(std::size_t n) override { return Enter() && dom_.start_object(n); }
  bool key(string_t& v) override { return dom_.key(v); }
  bool end_object() override {
    depth_--;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) override { return Enter() && dom_.start_array(n); }
  bool end_array() override {
    depth_--;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (error_.empty()) error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Counts a container before the builder opens it: with a limit of 2, "[[1]]" passes, while the
  // third bracket of "[[[" takes depth_ to 3 and is refused. The count is not taken back on
  // refusal, because the parse ends there.
  bool Enter() {
    if (++depth_ <= maxDepth_) return true;
    error_ = fmt::format("json: nesting deeper than {} levels", maxDepth_);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  size_t maxDepth_;
  size_t depth_ = 0;
  std::string error_;
};

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.maxBytes) {
    return Error(fmt::format("json: document of {} bytes exceeds the limit of {} bytes",
                             text.size(), limits.maxBytes));
  }
  Json out;
  BoundedSax sax(out, limits.maxDepth);
  // The last argument is the parser's strict flag. With firstValueOnly it is false, so "1 2"
  // yields 1; otherwise the parser demands the end of input after the value and reports an error.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                            !limits.firstValueOnly);
  if (!ok || !sax.error().empty()) {
    return Error(sax.error().empty() ? std::string("json: malformed document") : sax.error());
  }
  return out;
}

}  // namespace plx::core
