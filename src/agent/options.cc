/*
 * Declares the agent's options on the configuration framework and turns their current values into
 * the report for the API. PresetConfig comes before DeclareOptions, because the latter calls Init
 * and the program's identity is meant to be in place by then. DeclareOptions ties each option to a
 * field of the caller's AgentOptions. The hidden and sensitive lists refer to options by name, so
 * renaming an option means changing its entry there too.
 */
#include "agent/options.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/agents.h"
#include "api/client.h"
#include "log/log.h"

namespace plx::agent {

// Built on the first call and kept until the process ends, so the returned reference can be held.
// Hiding is separate from masking: dump-secret is in this list and in SensitiveOptions, while
// api-token is masked but not hidden.
const std::vector<std::string>& HiddenOptions() {
  static const std::vector<std::string> kHidden = {"robust-rate",
                                                   "robust-timeout",
                                                   "license",
                                                   "help-secret",
                                                   "fetch-config",
                                                   "profiling",
                                                   "pid-dir",
                                                   "max-query-metrics",
                                                   "aggr-unix-bin-uri",
                                                   "dump-bucket",
                                                   "dump-key",
                                                   "dump-secret",
                                                   "override-os-certs",
                                                   "skip-certs",
                                                   "enable-rw-timeouts",
                                                   "audit-cancelled-conns",
                                                   "compress-metrics",
                                                   "dump-endpoint"};
  return kHidden;
}

const std::vector<std::string>& SensitiveOptions() {
  // The API token is as secret as the storage secret, so --help masks it as well.
  static const std::vector<std::string> kSensitive = {"dump-secret", "api-token"};
  return kSensitive;
}

void PresetConfig(config::Config& cfg) {
  cfg.Name = kProgramName;
  cfg.Version = kProgramVersion;
  cfg.Synopsis = kSynopsis;
  cfg.ConfigFile = kConfigFiles;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.BuildVersion = std::string(BuildDescription());
}

// The third argument of each declaration is the option's default; the zeros and false in
// AgentOptions are only initial values. For example, backlog is 0 in the struct and 5 here, and
// fetchConfig is false there and true here. A new option needs a field there and a declaration
// here.
void DeclareOptions(config::Config& cfg, AgentOptions& o) {
  using std::chrono::seconds;
  cfg.Init();
  // Both lists are handed over after Init and ahead of the first declaration, which works because
  // the marks go by name.
  cfg.Sensitive(SensitiveOptions());
  cfg.Hide(HiddenOptions());
  config::FlagSet& f = cfg.Flags();
  f.Float64Var(&o.robustRate, "robust-rate", 1, "Maximum permitted panics per second");
  f.DurationVar(&o.robustTimeout, "robust-timeout", seconds(5),
                "Maximum permitted time for exceeding --robust-rate");
  f.StringVar(&o.aggrUri, "aggr-uri", "127.0.0.1:8032",
              "The URI of the Plexamor plx-aggregator agent");
  f.StringVar(&o.aggrBinUri, "aggr-bin-uri", "127.0.0.1:8034",
              "The binary protocol URI of the Plexamor plx-aggregator agent");
  // {RUNDIR} is plain text at this point: the value of run-dir is not settled while options are
  // still being declared.
  f.StringVar(&o.aggrUnixBinUri, "aggr-unix-bin-uri", "{RUNDIR}/plx-aggregator/ipc.gob",
              "The Unix Domain Socket binary protocol URI of the Plexamor plx-aggregator agent");
  f.Uint64Var(&o.hostId, "host-id", 0, "Perform work related to this host ID");
  f.StringVar(&o.proxyUri, "proxy-uri", "", "The URI for a http, https or socks5 proxy");
  f.StringVar(&o.apiUri, "api-uri", std::string(api::kDefaultBaseURL),
              "The URI of the Plexamor API");
  f.BoolVar(&o.overrideOsCerts, "override-os-certs", false,
            "Use embedded CA certificates instead of the ones supplied by the OS");
  f.BoolVar(&o.skipCerts, "skip-certs", false,
            "Make TLS accept any certificate presented by the server and any host name in that "
            "certificate");
  f.StringVar(&o.apiToken, "api-token", "", "The token to use for API communications");
  f.Int64Var(&o.backlog, "backlog", kDefaultBacklog,
             "Number of samples to keep in case of transmission errors");
  // The default is 12 - 5 = 7, so the two defaults add up to exactly kMinBacklogCapacity, and
  // changing kDefaultBacklog keeps that sum. A user who sets only --backlog gets 7 on top of it:
  // 10 gives 17, but 3 gives 10, which is below the minimum.
  f.Int64Var(&o.backlogExtra, "backlog-extra", kMinBacklogCapacity - kDefaultBacklog,
             "Number of additional samples to keep in case of transmission errors required to "
             "handle delayed metrics");
  f.BoolVar(&o.license, "license", false, "Print the usage terms of this program");
  f.StringVar(&o.logDir, "log-dir", "/var/log/plexamor/",
              "Directory where this program will write its log (for --log-type=file)");
  f.StringVar(&o.saveFile, "save-file", "/tmp/aggregator.dat",
              "File where this program will save state between restarts");
  f.StringVar(&o.logType, "log-type", "file", "Output type for logging (file|syslog|stderr)");
  // The level names in the help text come from the logger, so they follow a level that is renamed
  // there. The default is an enumerator and needs the cast because the option is bound as a 64-bit
  // integer.
  f.Int64Var(
      &o.logLevel, "log-level", static_cast<int64_t>(log::LogLevel::kInfo),
      fmt::format("Logging level ({}, {}, ... {})", log::LevelName(log::LogLevel::kDisabled),
                  log::LevelName(log::LogLevel::kFatal), log::LevelName(log::LogLevel::kDebug)));
  f.Int64Var(&o.logMaxSize, "log-max-size", 50,
             "Max. size (in MB) for the log; zero to disable rotation");
  f.Int64Var(&o.logMaxBackups, "log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
  f.StringVar(&o.profiling, "profiling", "", "pprof profiling: <type>/<interval>, e.g. cpu/30s");
  f.BoolVar(&o.fetchConfig, "fetch-config", true,
            "Fetch configuration from, and report it to, the API");
  f.StringVar(&o.lockDir, "lock-dir", "/var/lock/plexamor",
              "Directory where this program will write its lock file");
  f.StringVar(&o.pidDir, "pid-dir", "/var/run",
              "Directory where this program will write its PID file");
  f.StringVar(&o.runDir, "run-dir", "/var/run/plexamor",
              "Base run directory for Plexamor's agents");
  f.Int64Var(&o.maxQueryMetrics, "max-query-metrics", -1,
             "Maximum number of query metrics to send per category");
  f.BoolVar(&o.compressMetrics, "compress-metrics", false, "DEPRECATED");
  // The default of -1 lies inside the range that CheckCompressionLevel accepts, so an untouched
  // option passes that check.
  f.Int64Var(&o.compressionLevel, "compression-level", -1,
             "Compression level to use when sending metrics to the API. Defaults to the stdlib "
             "default.");
  f.StringVar(&o.dumpBucket, "dump-bucket", "", "Bucket name for S3 dumps");
  f.StringVar(&o.dumpKey, "dump-key", "", "AWS Key for S3 dumps");
  f.StringVar(&o.dumpSecret, "dump-secret", "", "AWS Secret for S3 dumps");
  f.StringVar(&o.dumpEndpoint, "dump-endpoint", "",
              "Endpoint URL of an S3-compatible store for dumps (empty: the region's endpoint)");
  f.Uint64Var(&o.snapshotBackoff, "snapshot-backoff", 5,
              "Delay in seconds before flushing metrics to send to the API. ");
  f.BoolVar(&o.enableRwTimeouts, "enable-rw-timeouts", false,
            "Set 1min timeout on all network read/write operations - experimental change, also "
            "logs stack when cancelling requests.");
  f.BoolVar(&o.auditCancelledConns, "audit-cancelled-conns", false,
            "Dump stacks when cancelling an http request so we can audit why it misbehaves.");
  f.BoolVar(&o.helpSecret, "help-secret", false, "Print all configuration options");
}

// Works from the framework's view of the options instead of AgentOptions, because the source of a
// value and its sensitive mark are kept only there. The result is a copy, ordered by option name.
std::map<std::string, api::ConfigElem> ConfigReport(const config::CurrentOptions& current) {
  std::map<std::string, api::ConfigElem> out;
  for (const auto& [name, opt] : current) {
    api::ConfigElem e;
    // An empty secret is sent as empty, so the report still tells an empty token from one that is
    // set, while a set one gives away neither its text nor its length.
    e.Value = (opt.Sensitive && !opt.Value.empty()) ? std::string(api::kSecretMask) : opt.Value;
    e.Source = opt.Source;
    e.Sensitive = opt.Sensitive;
    out.emplace(name, std::move(e));
  }
  return out;
}

}  // namespace plx::agent
