#include "log/backups.h"

#include <fmt/format.h>
#include <glob.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <regex>
#include <string_view>

#include "log/sys.h"

namespace plx::log {

namespace {

// The shell pattern that preselects candidates after the log file name and ".".
constexpr std::string_view kCandidatePattern = "????????.????*";

// Escapes the characters the shell pattern matcher would read as wildcards, so that a
// log file name holding them still denotes only itself.
std::string EscapeGlob(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Parses the suffix after "name." into a backup; false when it is not one.
bool ParseSuffix(const std::string& suffix, BackupInfo* out) {
  static const std::regex kSuffix(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  if (!std::regex_match(suffix, kSuffix)) return false;
  constexpr size_t kTsLen = 13;  // YYYYMMDD.hhmm
  out->ts = suffix.substr(0, kTsLen);
  out->index = 0;
  if (suffix.size() > kTsLen) {
    const char* first = suffix.data() + kTsLen + 1;
    const char* last = suffix.data() + suffix.size();
    auto [ptr, ec] = std::from_chars(first, last, out->index);
    if (ec != std::errc() || ptr != last) return false;
  }
  return true;
}

}  // namespace

std::string BackupTimestamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}{:02d}{:02d}.{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::string BackupName(const std::string& name, const BackupInfo& b) {
  if (b.index > 0) return fmt::format("{}.{}.{}", name, b.ts, b.index);
  return fmt::format("{}.{}", name, b.ts);
}

std::vector<BackupInfo> ListBackups(const std::string& name) {
  std::vector<BackupInfo> out;
  std::string pattern = EscapeGlob(name) + "." + std::string(kCandidatePattern);
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) != 0) {
    globfree(&g);
    return out;
  }
  const std::string prefix = std::string(BaseName(name)) + ".";
  for (size_t i = 0; i < g.gl_pathc; ++i) {
    std::string_view base = BaseName(g.gl_pathv[i]);
    if (base.substr(0, prefix.size()) != prefix) continue;
    BackupInfo b;
    if (ParseSuffix(std::string(base.substr(prefix.size())), &b)) out.push_back(std::move(b));
  }
  globfree(&g);
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

}  // namespace plx::log
