/*
 * Tests option texts by handing them to the parsers of the parts that use them, and passes those
 * parsers' errors on. CheckOptionText picks the test by option name. AcceptedRemoteConfig runs it
 * over a fetched configuration, where a refusal costs one entry and a warning, not the whole
 * result.
 */
#include "agent/option_checks.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "compress/gzip.h"
#include "config/parse_values.h"
#include "core/textfmt.h"
#include "ingest/sock_addr.h"
#include "log/log.h"
#include "prof/profile.h"

namespace plx::agent {

core::Error CheckCompressionLevel(int64_t level) {
  if (level >= compress::kMinLevel && level <= compress::kMaxLevel) return {};
  return core::Error(fmt::format("illegal value for --compression-level: {} (from {} to {})", level,
                                 compress::kMinLevel, compress::kMaxLevel));
}

core::Error CheckOptionText(std::string_view name, std::string_view text) {
  if (name == "compression-level") {
    const config::Parsed<int64_t> level = config::ParseInt64(text);
    if (!level.ok()) return core::Error(std::string(config::ParseStatusText(level.status)));
    return CheckCompressionLevel(level.value);
  }
  // Splitting into host and port tests the syntax alone; whether the address can be bound shows
  // only when a listener is opened.
  if (name == "aggr-uri" || name == "aggr-bin-uri") {
    if (text.empty()) return {};
    auto split = ingest::SplitHostPort(text);
    return split.ok() ? core::Error() : split.error();
  }
  if (name == "profiling") {
    if (text.empty()) return {};
    auto parsed = prof::ParseProfileOption(text);
    return parsed.ok() ? core::Error() : parsed.error();
  }
  return {};
}

std::map<std::string, std::string> AcceptedRemoteConfig(
    config::Config& cfg, const std::map<std::string, nlohmann::json>& remote) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : remote) {
    if (cfg.Flags().IsSet(name)) continue;
    core::Result<std::string> text = cfg.JsonText(name, value);
    // A value with no text form is refused the same way as one that fails its check, so past the
    // continue text holds a value and can be moved from.
    core::Error refused = text.ok() ? CheckOptionText(name, text.value()) : text.error();
    if (refused) {
      log::Warnf("ignoring {} {} from the API's configuration: {}", name,
                 core::Quote(config::JsonValueText(value)), refused.message());
      continue;
    }
    out.emplace(name, std::move(text.value()));
  }
  return out;
}

}  // namespace plx::agent
