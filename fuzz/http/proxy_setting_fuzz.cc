// Arbitrary text split at the first two newlines into a proxy URL, an exclusion list and a
// destination. Parsing never crashes; a dialer built from the URL either routes the
// destination or fails with a "proxy: " or address text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/proxy.h"

namespace {

using namespace plx::http::proxy;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string_view Next(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view part = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view url_text = Next(in);
  std::string_view exclusions = Next(in);
  std::string_view destination = in;

  auto url = ParseUrl(url_text);
  if (!url.ok()) {
    Check(url.error().message().starts_with("invalid URL \""));
    return 0;
  }
  auto dialer = FromURL(url.value(), Direct());
  if (!dialer.ok()) {
    Check(dialer.error().message().starts_with("proxy: "));
    return 0;
  }
  auto per_host = std::make_shared<PerHost>(dialer.value(), Direct());
  per_host->AddFromString(exclusions);
  auto route = per_host->Dial("tcp", destination);
  if (route.ok()) {
    Check(route->kind == Route::Kind::kDirect || route->kind == Route::Kind::kSocks5);
    Check(route->user.size() <= 255 && route->password.size() <= 255);
  } else {
    const std::string& m = route.error().message();
    Check(m.starts_with("proxy: ") || m.starts_with("address "));
  }
  return 0;
}
