#include "agent/startup.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "agent/fatal_exit.h"
#include "config/ssm_client.h"
#include "log/log.h"
#include "log/logger.h"

namespace plx::agent {
namespace {

std::string JoinPath(const std::string& dir, const std::string& file) {
  if (dir.empty()) return file;
  return dir.ends_with('/') ? dir + file : dir + "/" + file;
}

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void ReadAndApplyOptions(Startup& s, std::vector<std::string> args) {
  config::Config& cfg = s.config;
  AgentOptions& o = s.options;
  PresetConfig(cfg);
  DeclareOptions(cfg, o);
  cfg.SetCommandLine(std::move(args));
  cfg.SetParameterStoreFactory(config::MakeSsmClient);

  if (core::Error err = cfg.Parse()) log::Fatalln(err.message());
  if (o.helpSecret) {
    cfg.Usage(true);
    std::exit(0);
  }
  if (o.license) {
    Print(UsageTerms());
    Print("\n");
    std::exit(0);
  }
  if (o.apiToken.empty()) FatalExit(kExitNoApiToken, "api-token flag required.");
  if (o.hostId == 0) log::Fatalln("host-id flag required.");

  // Options consumed from here to the client's creation keep the values they had before
  // the API's stored configuration is applied.
  s.backlogLength = o.backlog;
  s.backlogCapacity = o.backlog + o.backlogExtra;
  if (s.backlogCapacity < kMinBacklogCapacity) {
    log::Warnf(
        "backlog capacity (backlog + backlog-extra) {} is less than the minimum required {}.",
        s.backlogCapacity, kMinBacklogCapacity);
  }

  // NETWORK SET-UP: the process-wide transport's proxy (proxy-uri), certificate trust
  // (override-os-certs, skip-certs) and time-outs are applied here, before the API client
  // is made; a failure ends the process with
  //   FatalExit(kExitNetworkSetup, "bad proxy: " + err.message());
  // Until that module exists the transport runs with its defaults.

  api::SetBaseURL(o.apiUri);
  s.client = api::NewClient(o.apiToken);

  if (o.fetchConfig) {
    api::ConfigResult fetched = s.client->Agents.GetConfig(o.hostId, kProgramName);
    if (!fetched.result.error.ok())
      FatalExit(kExitConfigFetch,
                "failed to get config from the API: " + fetched.result.error.message());
    cfg.SetMultipleWithSource(kSourceApi, RemoteConfigTexts(fetched.config));
  }

  s.client->SetCompressionLevel(static_cast<int>(o.compressionLevel));
  // NETWORK SET-UP (continued): enable-rw-timeouts sets a 30 s read/write time-out on
  // every connection, and audit-cancelled-conns turns on the stack dump of cancelled
  // requests.
  s.snapshotBackoff = static_cast<uint32_t>(o.snapshotBackoff);

  if (o.logType == "file") {
    log::Options lo;
    constexpr int64_t kMB = 1000000;
    lo.MaxSize = o.logMaxSize > INT64_MAX / kMB ? INT64_MAX : o.logMaxSize * kMB;
    lo.MaxBackups = static_cast<int>(o.logMaxBackups);
    lo.CaptureStderr = true;
    lo.CaptureStdout = true;
    const std::string path = JoinPath(o.logDir, std::string(kProgramName) + ".log");
    if (core::Error err = log::UseLogfile(path, lo)) log::Fatalln(err.message());
  } else if (o.logType == "syslog") {
    if (core::Error err = log::UseSyslog(kProgramName)) log::Fatalln(err.message());
  } else if (o.logType != "stderr") {
    log::Fatalln("illegal value for --log-type:", o.logType);
  }
  log::SetLevel(static_cast<int>(o.logLevel));
  // The API client's warnings go to the process-wide logger.
  static log::Logger apiLog;
  s.client->SetLogger(&apiLog);
}

}  // namespace plx::agent
