/*
 * Gathers option values by walking every path prefix page by page through the client and merging
 * the answers into one map. Values and the error travel in the same result, so a failed request
 * ends the whole read, later prefixes included, yet keeps what was collected. The page token lives
 * per prefix, so each path starts again from its first page.
 */
#include "config/parameter_store.h"

#include <fmt/format.h>

#include "core/error.h"

#include <absl/strings/str_split.h>

namespace plx::config {
namespace {

// Every piece between commas, empty ones included (one empty piece for empty text).
std::vector<std::string> SplitComma(const std::string& text) {
  return absl::StrSplit(text, ',');
}

}  // namespace

ParameterStoreRead ReadParameterStore(ParameterStoreClient* client, const std::string& prefixes) {
  ParameterStoreRead out;
  if (prefixes.empty()) return out;
  if (client == nullptr) throw core::ProgrammingError("parameter store read without a client");
  for (const std::string& piece : SplitComma(prefixes)) {
    // The trailing slash keeps option names free of a leading one; an empty piece, as in "a,,b",
    // becomes the path "/".
    const std::string path = piece.ends_with('/') ? piece : piece + "/";
    std::optional<std::string> token;
    for (int pages = 1;; pages++) {
      if (pages > kMaxPagesPerPath) {
        out.error = core::Error(
            fmt::format("parameter store: more than {} pages under {}", kMaxPagesPerPath, path));
        return out;
      }
      core::Result<std::optional<ParameterPage>> page = client->GetParametersByPath(path, token);
      if (!page.ok()) {
        out.error = page.error();
        return out;
      }
      if (!page.value()) {
        out.error = core::Error(kUnexpectedEof);
        return out;
      }
      for (const std::optional<StoredParameter>& p : page.value()->parameters) {
        if (!p) continue;
        const std::string name = p->name.value_or("");
        // A name no longer than the path leaves no option name to store.
        if (name.size() <= path.size()) continue;
        const std::string option = name.starts_with(path) ? name.substr(path.size()) : name;
        // With path "/x/", "/x/level" is stored as "level"; try_emplace leaves an earlier value
        // alone.
        out.values.try_emplace(option, p->value.value_or(""));
      }
      const std::string next = page.value()->nextToken.value_or("");
      // A service that hands back the token it was given would page forever.
      if (next.empty() || (token && next == *token)) break;
      token = next;
    }
  }
  return out;
}

}  // namespace plx::config
