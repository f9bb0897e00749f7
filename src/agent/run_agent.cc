#include "agent/run_agent.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "agent/agent_context.h"
#include "agent/options.h"
#include "agent/pipeline.h"
#include "checkin/checkin.h"
#include "checkin/startup.h"
#include "core/thread_start.h"
#include "deliver/aggregator_backlog.h"
#include "deliver/series_counts.h"
#include "ingest/listeners.h"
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
  core::Result<core::Thread> task =
      core::StartThread([client = s.client, host = o.hostId, option = o.profiling] {
        core::Error err = prof::Profile(*client, host, kProgramName, option);
        log::Println(err.message());
      });
  if (task.ok()) {
    task.value().detach();
  } else {
    log::Println(task.error().message());
  }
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

  // The sockets are bound before the first request below, which may wait for as long as the
  // API takes to answer: datagrams sent meanwhile wait in the socket buffers instead of
  // being refused. What went wrong is reported at the listeners' own step, after the
  // check-in, as ever. Binding them any earlier would come before the process lock, where a
  // second instance would fail on a busy port rather than on the lock. The socket folder
  // comes first, so that a Unix socket in it opens on the first start as on later ones; a
  // folder that cannot be made shows in the warnings of the sockets meant for it.
  (void)ingest::MakeSocketFolder(status::SocketFolder(o.runDir));
  ingest::ListenerUris uris{o.aggrUri, o.aggrBinUri,
                            proc::ReplacePathPart(o.aggrUnixBinUri, kRunDirPart, o.runDir)};
  const core::Result<ingest::Listeners> opened = ingest::OpenListeners(uris);
  // A failure on the way out of the entry routine closes the listeners first.
  struct CloseOnUnwind {
    const core::Result<ingest::Listeners>& opened;
    ~CloseOnUnwind() {
      if (std::uncaught_exceptions() > 0 && opened.ok()) opened.value().CloseAll();
    }
  } closeOnUnwind{opened};

  std::shared_ptr<ticker::Ticker> oneSec =
      ticker::New(std::chrono::seconds(1), std::chrono::seconds(1), clock);

  if (o.fetchConfig) ReportConfig(s);
  StartProfiling(s);

  checkin::Registry& checkins = checkin::Default();
  checkins.Setup(kProgramName, kProgramVersion, std::string(BuildDescription()), s.client);
  checkins.Send(o.hostId);
  checkin::SendStartupEvent(*s.client, o.hostId, kProgramName, kProgramVersion);

  if (!opened.ok()) log::Fatalln(opened.error().message());
  const ingest::Listeners listeners = opened.value();
  if (listeners.unixLeftOut) log::Warnln(listeners.unixLeftOut.message());

  // Process-wide from here to the exit: tasks on detached threads refer to them.
  auto* backlog = new deliver::aggregatorBacklog(s.backlogLength, s.backlogCapacity);
  auto* context =
      new AgentContext{clock, s.client, *backlog, deliver::ObsPerHost(), checkins, PayloadLimit{}};

  settings.hostId = o.hostId;
  settings.apiToken = o.apiToken;
  settings.maxQueryMetrics = o.maxQueryMetrics;
  settings.accumulation = accum::AccumulationSettings{o.hostId, s.snapshotBackoff, o.saveFile};
  settings.listenerUris = uris;
  settings.statusSocket = status::SocketPath(o.runDir, o.hostId);
  settings.dump = DumpSettingsFor(o.dumpBucket, o.dumpKey, o.dumpSecret, o.dumpEndpoint, o.apiUri,
                                  o.apiToken, o.hostId);
  auto* pipeline = new Pipeline(std::move(settings), *context, listeners, std::move(oneSec));

  pipeline->Start();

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
  proc::HandleStandardSignals(shutdown);
}

}  // namespace plx::agent
