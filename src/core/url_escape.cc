/*
 * Percent-encodes text byte by byte onto the end of a string, with one set of kept characters for
 * query components and a wider one for paths.
 */
#include "core/url_escape.h"

#include <cctype>

namespace plx::core {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

void AppendPercent(std::string& out, unsigned char c) {
  out += '%';
  // High half first: 0xE9 gives index 14, then 9, hence "%E9".
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
}

void AppendPathEscaped(std::string& out, std::string_view s) {
  static constexpr std::string_view kKept = "/!$&'()*+,;=:@";
  for (unsigned char c : s) {
    // "%" is not kept, so text already escaped is escaped again: "%20" becomes "%2520".
    if (Unreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
}

}  // namespace plx::core
