/*
 * Options are parsed first and then used in two rounds. The backlog sizes, proxy settings, base
 * URL and token are taken before the API's stored configuration is merged in; the compression
 * level, time-outs, snapshot back-off and log settings are taken after it, so a stored value can
 * still change them in this run. The transport must be set up before the client makes its first
 * request, and the client must exist before the fetch.
 */
#include "agent/startup.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agent/option_checks.h"
#include "config/ssm_client.h"
#include "http/cancel_audit.h"
#include "http/net_setup.h"
#include "http/timed_conn.h"
#include "log/log.h"
#include "log/logger.h"
#include "proc/exit.h"

namespace plx::agent {
namespace {

// An empty `dir` leaves the name relative to the working directory; "logs" and "logs/" both give
// "logs/a.log" for "a.log".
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
  // These two exits come before the required-option checks, so they work without a token or a host
  // id.
  if (o.helpSecret) {
    cfg.Usage(true);
    std::exit(0);
  }
  if (o.license) {
    Print(UsageTerms());
    Print("\n");
    std::exit(0);
  }
  if (o.apiToken.empty()) proc::FatalExit(proc::kExitNoApiToken, "api-token flag required.");
  if (o.hostId == 0) log::Fatalln("host-id flag required.");

  // Options consumed from here to the client's creation keep the values they had before
  // the API's stored configuration is applied.
  s.backlogLength = o.backlog;
  // A backlog of 100 with 20 extra gives length 100 and capacity 120. Too small a capacity only
  // logs a warning, and the value is kept.
  s.backlogCapacity = o.backlog + o.backlogExtra;
  if (s.backlogCapacity < kMinBacklogCapacity) {
    log::Warnf(
        "backlog capacity (backlog + backlog-extra) {} is less than the minimum required {}.",
        s.backlogCapacity, kMinBacklogCapacity);
  }

  // The process-wide transport's proxy, certificate trust and time-outs are in force
  // before the first request.
  http::NetOptions net;
  net.proxy_uri = o.proxyUri;
  net.override_os_certs = o.overrideOsCerts;
  net.skip_certs = o.skipCerts;
  if (core::Error err = http::NetSetup(net)) {
    proc::FatalExit(proc::kExitBadProxy, "bad proxy: " + err.message());
  }

  api::SetBaseURL(o.apiUri);
  s.client = api::NewClient(o.apiToken);

  if (o.fetchConfig) {
    api::ConfigResult fetched = s.client->Agents.GetConfig(o.hostId, kProgramName);
    if (!fetched.result.error.ok())
      proc::FatalExit(proc::kExitConfigFetch,
                      "failed to get config from the API: " + fetched.result.error.message());
    cfg.SetMultipleWithSource(kSourceApi, AcceptedRemoteConfig(cfg, fetched.config));
  }

  // Every payload is compressed at this level: a level the compressor refuses would make
  // every unit fail.
  if (core::Error err = CheckCompressionLevel(o.compressionLevel)) log::Fatalln(err.message());
  // The level is checked before it is narrowed to int, and after the merge, so that a level stored
  // at the API is checked too.
  s.client->SetCompressionLevel(static_cast<int>(o.compressionLevel));
  if (o.enableRwTimeouts) http::SetConnRWTimeout(std::chrono::seconds(30));
  http::SetStackDumpOnCancel(o.auditCancelledConns);

  s.snapshotBackoff = static_cast<uint32_t>(o.snapshotBackoff);

  if (o.logType == "file") {
    log::Options lo;
    constexpr int64_t kMB = 1000000;
    // A size of 10 becomes 10000000 bytes. Above 9223372036854 the product would overflow int64_t,
    // so the limit becomes INT64_MAX instead.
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
  // The client is given only a pointer, so the logger is static and outlives this call.
  s.client->SetLogger(&apiLog);
}

}  // namespace plx::agent
