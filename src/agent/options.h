// The agent's options: the process-wide values every part of the agent reads, their
// declaration on the configuration framework (type, default, description, hidden and
// sensitive marks), and the program's identity and usage terms.
//
// Ownership: DeclareOptions binds the registry's options to the fields of `opts`, which
// must outlive `cfg`. Threads: written once during start-up, read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "config/config.h"

namespace plx::agent {

inline constexpr char kProgramName[] = "plx-aggregator";
inline constexpr char kProgramVersion[] = "1.0.0";
inline constexpr char kSynopsis[] =
    "Plexamor's metrics collector and API gateway agent.\n"
    "See --license for the terms governing your usage of this program.";
inline constexpr char kConfigFiles[] =
    "/etc/plexamor/plx-aggregator.conf,/etc/plexamor/global.conf";
inline constexpr char kEnvPrefix[] = "PLX";
// The backlog capacity (backlog + backlog-extra) below which delayed metrics may be lost.
inline constexpr int64_t kMinBacklogCapacity = 12;
inline constexpr int64_t kDefaultBacklog = 5;
// The source name of the configuration fetched from the API.
inline constexpr char kSourceApi[] = "api";

struct AgentOptions {
  double robustRate = 0;
  std::chrono::nanoseconds robustTimeout{0};
  std::string aggrUri;
  std::string aggrBinUri;
  std::string aggrUnixBinUri;
  uint64_t hostId = 0;
  std::string proxyUri;
  std::string apiUri;
  bool overrideOsCerts = false;
  bool skipCerts = false;
  std::string apiToken;
  int64_t backlog = 0;
  int64_t backlogExtra = 0;
  bool license = false;
  std::string logDir;
  std::string saveFile;
  std::string logType;
  int64_t logLevel = 0;
  int64_t logMaxSize = 0;
  int64_t logMaxBackups = 0;
  std::string profiling;
  bool fetchConfig = false;
  std::string lockDir;
  std::string pidDir;
  std::string runDir;
  int64_t maxQueryMetrics = 0;
  bool compressMetrics = false;
  int64_t compressionLevel = 0;
  std::string dumpBucket;
  std::string dumpKey;
  std::string dumpSecret;
  std::string dumpEndpoint;
  uint64_t snapshotBackoff = 0;
  bool enableRwTimeouts = false;
  bool auditCancelledConns = false;
  bool helpSecret = false;
};

// Hidden from the usage text unless all options are asked for.
const std::vector<std::string>& HiddenOptions();
// Values shown as "<sensitive>" and masked in the configuration report.
const std::vector<std::string>& SensitiveOptions();

// "# Built <UTC date and time>, <compiler> <version>, <system>/<processor>, <revision>"; the
// revision is empty when the build knew none, so that the check-in reports none.
std::string_view BuildDescription();
// The usage terms printed by --license.
std::string_view UsageTerms();

// Fills the program's identity and presets (name, version, synopsis, configuration
// files, environment prefix, build description) before Init.
void PresetConfig(config::Config& cfg);

// Init, sensitive and hidden marks, then every option in declaration order.
void DeclareOptions(config::Config& cfg, AgentOptions& opts);

// The configuration report: every option's value, source and sensitive mark; the value of
// a sensitive option is sent as "secret" when it is not empty.
std::map<std::string, api::ConfigElem> ConfigReport(const config::CurrentOptions& current);

}  // namespace plx::agent
