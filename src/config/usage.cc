// The usage page and the JSON description of the options (members of Config).
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/textfmt.h"

namespace plx::config {
namespace {

// Descriptions start in column 32: each entry's head is padded to this width.
constexpr size_t kHeadWidth = 30;

}  // namespace

std::string Config::UsageText(bool showAll) {
  Init();
  std::string out = fmt::format("{} is {}\n\n", Name, Synopsis);
  flags_->VisitAll([&](const Flag& f) {
    if (!showAll && IsHidden(f.name)) return;
    std::string head = "  -" + f.name + "=" + core::Quote(f.defValue);
    if (head.size() <= kHeadWidth) {
      head.resize(kHeadWidth, ' ');
    } else {
      head += "\n" + std::string(kHeadWidth, ' ');
    }
    out += head + " " + f.usage + "\n";
  });
  out += "\n  Flag" + std::string(25, ' ') + "Current value\n" + std::string(44, '-') + "\n";
  flags_->VisitAll([&](const Flag& f) {
    if (!showAll && IsHidden(f.name)) return;
    const std::string value = IsSensitive(f.name) ? kSensitiveShown : f.value->String();
    out += fmt::format("  -{:<27} {}\n", f.name, core::Quote(value));
  });
  return out;
}

std::string Config::UsageJsonText(bool showAll, bool indent) {
  Init();
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  flags_->VisitAll([&](const Flag& f) {
    const bool hidden = IsHidden(f.name);
    if (!showAll && hidden) return;
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["name"] = f.name;
    o["description"] = f.usage;
    o["default"] = f.defValue;
    if (showAll) o["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(o));
  });
  doc["options"] = std::move(options);
  // The writer leaves <, > and & as they are; bytes that are not UTF-8 become U+FFFD.
  return doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
         "\n";
}

}  // namespace plx::config
