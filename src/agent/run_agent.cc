#include "agent/run_agent.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>
#include <utility>

#include "agent/agent_context.h"
#include "agent/listeners.h"
#include "agent/options.h"
#include "agent/pipeline.h"
#include "backlog/aggregator_backlog.h"
#include "backlog/series_counts.h"
#include "checkin/checkin.h"
#include "checkin/startup.h"
#include "core/thread_start.h"
#include "log/log.h"
#include "proc/lock.h"
#include "proc/signals.h"
#include "prof/profile.h"
#include "status/protocol.h"
#include "ticker/polytick.h"

namespace plx::agent {
namespace {

inline constexpr char kRunDirPart[] = "{RUNDIR}";

proc::RunOptions RobustRunOptions(const AgentOptions& o, core::Clock& clock) {
  proc::RunOptions run;
  run.rateLimit = o.robustRate;
  run.timeout = o.robustTimeout;
  run.printStack = true;
  run.logger = [](std::string_view text) { log::Warnln(text); };
  run.clock = &clock;
  return run;
}

void ReportConfig(Startup& s) {
  const AgentOptions& o = s.options;
  api::ApiResult r =
      s.client->Agents.ReportConfig(o.hostId, kProgramName, ConfigReport(s.config.CurrentConfig()));
  if (!r.error.ok()) log::Warnf("can't report config to API: {}", r.error.message());
}

// The profiling task: it runs until Profile gives up (a bad option, or a type that cannot
// start), logs why, and ends; the agent goes on without profiling.
void StartProfiling(Startup& s) {
  const AgentOptions& o = s.options;
  if (o.profiling.empty()) return;
  core::NewThread([client = s.client, host = o.hostId, option = o.profiling] {
    core::Error err = prof::Profile(*client, host, kProgramName, option);
    log::Println(err.message());
  }).detach();
}

}  // namespace

void RunAgent(Startup& s) {
  const AgentOptions& o = s.options;
  core::Clock& clock = core::SystemClock();

  proc::EnsureSingleInstance(o.lockDir, fmt::format("{}_{}", kProgramName, o.hostId));

  PipelineSettings settings;
  settings.run = RobustRunOptions(o, clock);
  log::Printf("{} version {} starting on [{} {} {}], sending to {}\n", kProgramName,
              kProgramVersion, o.aggrUri, o.aggrBinUri, o.aggrUnixBinUri, o.apiUri);

  std::shared_ptr<ticker::Ticker> oneSec =
      ticker::New(std::chrono::seconds(1), std::chrono::seconds(1), clock);

  if (o.fetchConfig) ReportConfig(s);
  StartProfiling(s);

  checkin::Registry& checkins = checkin::Default();
  checkins.Setup(kProgramName, kProgramVersion, std::string(BuildDescription()), s.client);
  checkins.Send(o.hostId);
  checkin::SendStartupEvent(*s.client, o.hostId, kProgramName, kProgramVersion);

  ListenerUris uris{o.aggrUri, o.aggrBinUri,
                    proc::ReplacePathPart(o.aggrUnixBinUri, kRunDirPart, o.runDir)};
  core::Result<Listeners> opened = OpenListeners(uris);
  if (!opened.ok()) log::Fatalln(opened.error().message());
  const Listeners listeners = opened.value();

  // Process-wide from here to the exit: tasks on detached threads refer to them.
  auto* backlog = new backlog::aggregatorBacklog(s.backlogLength, s.backlogCapacity);
  auto* context =
      new AgentContext{clock, s.client, *backlog, backlog::ObsPerHost(), checkins, PayloadLimit{}};

  settings.hostId = o.hostId;
  settings.apiToken = o.apiToken;
  settings.maxQueryMetrics = o.maxQueryMetrics;
  settings.accumulation = AccumulationSettings{o.hostId, s.snapshotBackoff, o.saveFile};
  settings.listenerUris = uris;
  settings.statusSocket = status::SocketPath(o.runDir, o.hostId);
  settings.dump = DumpSettingsFor(o.dumpBucket, o.dumpKey, o.dumpSecret, o.dumpEndpoint, o.apiUri,
                                  o.apiToken, o.hostId);
  auto* pipeline = new Pipeline(std::move(settings), *context, listeners, std::move(oneSec));

  try {
    pipeline->Start();
  } catch (...) {
    // A failure on the way out of the entry routine closes the listeners first.
    listeners.CloseAll();
    throw;
  }

  proc::ShutdownSettings shutdown;
  shutdown.agentName = kProgramName;
  shutdown.version = kProgramVersion;
  shutdown.sendShutdownEvent = [client = s.client, host = o.hostId](const std::string& message) {
    checkin::SendShutdownEvent(*client, host, message);
  };
  shutdown.routine = [pipeline](int sig, proc::StageSlot& stage) {
    return pipeline->Shutdown(sig, stage);
  };
  shutdown.clock = &clock;
  try {
    proc::HandleStandardSignals(shutdown);
  } catch (...) {
    listeners.CloseAll();
    throw;
  }
}

}  // namespace plx::agent
