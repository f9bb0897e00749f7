/*
 * Runs the agent as a set of detached threads joined by channels. Listeners fill incoming_, the
 * accumulation loop turns that into work on outbound_, the dispatcher passes units to dispatch_,
 * and the sender delivers them, with retries_ leading back to the dispatcher. Start creates each
 * channel before the first task that uses it. Shutdown ends the flow from its source downwards,
 * waiting at each stage for a signal from the tasks, and stops the shared ticker last. State that
 * has to survive a failed run of a task is held by the Pipeline, not by the task.
 */
#include "agent/pipeline.h"

#include <pthread.h>

#include <thread>
#include <utility>

#include "agent/options.h"
#include "checkin/checkin.h"
#include "core/textfmt.h"
#include "core/thread_priority.h"
#include "core/thread_start.h"
#include "core/uptime.h"
#include "deliver/tick_spreader.h"
#include "eventreporter/eventreporter.h"
#include "log/log.h"
#include "log/logger.h"

namespace plx::agent {
namespace {

// The connectivity event is throttled (at most one an hour) and durable (retried until
// it is delivered).
void RegisterEventPolicies() {
  eventreporter::RegisterThrottle(deliver::kConnectivityEventType);
  eventreporter::SetDurableEventRetryInterval(kDurableEventRetryInterval);
  eventreporter::RegisterDurable(deliver::kConnectivityEventType);
}

// The test build's snapshot hook, when it has one.
accum::SnapshotWorker::BeforeSnapshot SnapshotHook() {
  // The pointer is tested once here, so the lambda can call it without a test. Only the seconds of
  // the timestamp are passed on.
  if (PlxSnapshotHook == nullptr) return nullptr;
  return [](core::Ts at) { PlxSnapshotHook(at.sec); };
}

// Waits until `done` is closed.
void AwaitClosed(core::Chan<core::Unit>& done) {
  // A received value is discarded and the wait goes on; only an empty result ends it. A Done
  // channel therefore signals by being closed, not by being sent to.
  while (done.Recv()) {
  }
}

}  // namespace

// The thread is detached and outlives this call, so it holds its own copies of name, body and
// options; stats is kept as a plain pointer and has to outlive the thread. body may be run more
// than once, so it must set up what it needs afresh each time. Thread names are cut to 15 bytes
// because pthread_setname_np refuses longer ones: ReceiveUnixGobMessages becomes ReceiveUnixGobM.
void StartRobustTask(const std::string& name, std::function<void()> body,
                     const proc::RunOptions& options, status::AgentStats* stats,
                     TaskPriority priority) {
  core::NewThread([name, body = std::move(body), options, stats, priority] {
    // Named after its task, so that per-thread figures (top -H, /proc) tell tasks apart;
    // the system keeps 15 bytes of it.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    // Once per thread, not per run: a nice value, once raised, stays.
    if (priority == TaskPriority::kBackground)
      core::LowerThreadPriority(core::kBackgroundNiceSteps);
    // This lambda is repeated for each run, and the run is counted before body starts, so a run
    // that fails at once is counted too.
    proc::Run(
        [&] {
          if (stats != nullptr) stats->CountRun(name);
          if (PlxTaskRunHook != nullptr) PlxTaskRunHook(name.c_str());
          body();
        },
        &options);
  }).detach();
}

archive::DumpSettings DumpSettingsFor(const std::string& bucket, const std::string& key,
                                      const std::string& secret, const std::string& endpoint,
                                      const std::string& apiUri, const std::string& token,
                                      uint64_t hostId) {
  archive::DumpSettings s;
  s.bucket = bucket;
  s.access_key = key;
  s.secret_key = secret;
  // There are two endpoints here: this field takes the API's address, while the parameter called
  // endpoint is the address of the store and goes into the region below.
  s.endpoint = apiUri;
  s.token = token;
  s.host_id = hostId;
  // With an empty endpoint s.region is left as DumpSettings initialises it.
  if (!endpoint.empty()) {
    // An S3-compatible store at its own address, addressed by path.
    archive::Region region = archive::RegionNamed("us-east-1");
    // The named region serves as a base: its S3 address is replaced in a local copy, and its other
    // fields are kept.
    region.S3Endpoint = endpoint;
    region.S3BucketEndpoint.clear();
    s.region = region;
  }
  return s;
}

// The returned function owns its copy of the settings and calls TimedDumpToS3 directly on the
// caller's thread, unlike the archiver from ArchiveInBackground that the dispatcher and sender
// also use.
deliver::Archiver ArchiveNow(archive::DumpSettings settings) {
  return [settings = std::move(settings)](const payload::Payload& series, std::string_view caller) {
    archive::TimedDumpToS3(settings, series, caller);
  };
}

// Only stores its arguments; the channels do not exist until Start. Shutdown uses incoming_,
// closeDispatch_ and senderExited_ without testing them, so it must not be called before Start.
Pipeline::Pipeline(PipelineSettings settings, AgentContext& context, ingest::Listeners listeners,
                   std::shared_ptr<ticker::Ticker> oneSec)
    : settings_(std::move(settings)),
      ctx_(context),
      listeners_(std::move(listeners)),
      oneSec_(std::move(oneSec)) {}

// The task shares ownership of the server and of exited, so both last as long as it does. The
// incoming channel and the check-in registry are passed as plain pointers and must outlive the
// task.
void Pipeline::StartListenerTask(const std::string& name,
                                 const std::shared_ptr<ingest::Server>& server, bool binary,
                                 const std::shared_ptr<Done>& exited) {
  accum::IncomingChan* incoming = incoming_.get();
  checkin::Registry* checkins = &ctx_.checkins;
  StartRobustTask(
      name,
      [name, server, binary, exited, incoming, checkins] {
        checkin::ExitGuard guard(checkins->Start(name));
        // The listeners write their notices as plain lines, without level or pid.
        if (binary) {
          server->ReceiveGobMessages(*incoming, &log::RawLineWriter());
        } else {
          server->ReceiveMessages(*incoming, &log::RawLineWriter());
        }
        // Reached only when the receive call returns normally. A run that ends in an exception
        // leaves exited open, so Shutdown does not mistake it for a listener that has finished.
        exited->Close();
      },
      settings_.run, &stats_);
}

void Pipeline::Start() {
  // The exchange tests and sets in one step, so of two concurrent calls only one goes on, and the
  // other throws before it can replace a channel in use.
  if (started_.exchange(true)) throw core::ProgrammingError("pipeline started twice");
  const PipelineSettings& s = settings_;
  // ctx, client and oneSec are references, so the tasks that capture them with & refer to the
  // long-lived objects behind them. An ordinary local captured that way would dangle once Start
  // returns.
  AgentContext& ctx = ctx_;
  api::Client& client = *ctx.client;
  ticker::Ticker& oneSec = *oneSec_;

  incoming_ = std::make_unique<accum::IncomingChan>(kIncomingCapacity);
  outbound_ = std::make_unique<accum::OutboundChan>(kOutboundCapacity);
  dispatch_ = std::make_unique<deliver::UnitChan>(kDispatchCapacity);
  // Sized from the backlog, so that a full backlog of units can be on its way back without the
  // sender having to wait for the dispatcher. A backlog capacity of 12 gives 12 + kRetriesExtra
  // places.
  retries_ = std::make_unique<deliver::UnitChan>(static_cast<size_t>(ctx.backlog.Capacity()) +
                                                 kRetriesExtra);

  // 1: check-ins, once a minute.
  StartRobustTask(
      "SendLoop",
      [&ctx, &oneSec, token = s.apiToken, host = s.hostId] {
        auto sub = oneSec.Subscribe("SendLoop");
        ctx.checkins.SendLoop(token, host, *sub->C());
        sub->Unsubscribe();
      },
      s.run, &stats_);

  // 2: events.
  events_ = std::make_unique<deliver::EventChan>(kEventsCapacity);
  // Done before the task starts, so that the first event it handles already meets the throttle and
  // the retry rule.
  RegisterEventPolicies();
  StartRobustTask(
      "sendEvents",
      [this, &ctx, &oneSec, &client] {
        checkin::ExitGuard guard(ctx.checkins.Start("sendEvents"));
        auto sub = oneSec.Subscribe("sendEvents");
        eventreporter::ReportEvents(client.Events, *events_, *sub->C(), kEventThrottlePeriod);
        sub->Unsubscribe();
      },
      s.run, &stats_);

  // 3: one tick a minute for the dispatcher.
  sendTick_ = std::make_unique<deliver::SendTickChan>(kSendTickCapacity);
  sendRandomTicksExited_ = std::make_shared<Done>(0);
  StartRobustTask(
      "sendRandomTicks",
      [this, &ctx, &oneSec, host = s.hostId] {
        auto sub = oneSec.Subscribe("sendRandomTicks");
        deliver::SendRandomTicks(host, kSendPeriodSeconds, *sub->C(), *sendTick_, ctx.clock);
        // Tells the accumulate task that no more ticks will be sent, so that it can close
        // sendTick_ without closing it under a sender.
        sendRandomTicksExited_->Close();
        sub->Unsubscribe();
      },
      s.run, &stats_);

  // 4: the dispatcher.
  closeDispatch_ = std::make_unique<deliver::SignalChan>(0);
  StartRobustTask(
      "dispatcher",
      [this, &ctx, &oneSec, &client] {
        std::shared_ptr<checkin::State> health =
            ctx.checkins.StartWithTimeout("dispatcher", kDispatcherCheckinTimeout);
        checkin::ExitGuard guard(health);
        // No tick is read from this subscription. It makes the task count as a subscriber until it
        // unsubscribes, so that the wait for the ticker in Shutdown covers this task as well.
        auto dry = oneSec.DrySubscribe("dispatcher");
        // The dispatcher is built anew in each run, but pending_ belongs to the Pipeline, so units
        // that were waiting when a run failed are still there for the next one.
        deliver::Dispatcher dispatcher(
            deliver::DispatcherSettings{settings_.hostId, settings_.maxQueryMetrics},
            deliver::DispatcherContext{
                *sendTick_, *outbound_, pending_, *dispatch_, *retries_, *closeDispatch_, *health,
                ctx.backlog, ctx.seriesCounts,
                [&client](const payload::Payload& p) {
                  return client.Metrics.GetSeriesCompressed(p);
                },
                [&client](std::string_view b) { return client.Metrics.UncompressSeries(b); },
                deliver::ArchiveInBackground(settings_.dump), &stats_});
        dispatcher.Run();
        dry->Unsubscribe();
      },
      s.run, &stats_, TaskPriority::kBackground);

  // 5: the sender.
  senderExited_ = std::make_shared<Done>(0);
  StartRobustTask(
      "sender",
      [this, &ctx, &client] {
        std::shared_ptr<checkin::State> health =
            ctx.checkins.StartWithTimeout("sender", kSenderCheckinTimeout);
        checkin::ExitGuard guard(health);
        // senderMark_ also lives in the Pipeline: the sender is given its address, and StatusJson
        // reads it to work out how long the API has been down.
        deliver::Sender sender(
            deliver::SenderSettings{settings_.hostId},
            deliver::SenderContext{
                *dispatch_, *retries_, *events_, *health, ctx.seriesCounts,
                [&client](const payload::Payload& p) {
                  return client.Metrics.GetSeriesCompressed(p);
                },
                [&client](std::string_view b) { return client.Metrics.UncompressSeries(b); },
                [&client](std::string compressed) {
                  return client.Metrics.AddSeriesCompressed(std::move(compressed));
                },
                deliver::ArchiveInBackground(settings_.dump), ArchiveNow(settings_.dump), ctx.clock,
                [] { return core::GetUptimeSeconds(); }, &senderMark_, &stats_});
        sender.Run();
        // Closed after Run has returned, when the sender can put nothing more on it. senderExited_
        // follows, and that is what Shutdown waits for.
        retries_->Close();
        senderExited_->Close();
      },
      s.run, &stats_, TaskPriority::kBackground);

  // 6-8: the listeners that are open.
  if (listeners_.text) {
    // Created only for a listener that is open; a null pointer is how Shutdown knows there is
    // nothing to wait for. It has to exist before the task that closes it starts.
    asExited_ = std::make_shared<Done>(0);
    StartListenerTask("ReceiveMessages", listeners_.text, false, asExited_);
  }
  if (listeners_.binary) {
    asGobExited_ = std::make_shared<Done>(0);
    StartListenerTask("ReceiveGobMessages", listeners_.binary, true, asGobExited_);
  }
  if (listeners_.unixBinary) {
    asUnixGobExited_ = std::make_shared<Done>(0);
    StartListenerTask("ReceiveUnixGobMessages", listeners_.unixBinary, true, asUnixGobExited_);
  }

  // 9: the accumulation loop.
  StartRobustTask(
      "accumulate",
      [this, &ctx, &oneSec] {
        std::shared_ptr<checkin::State> health =
            ctx.checkins.StartWithTimeout("accumulate", kAccumulateCheckinTimeout);
        checkin::ExitGuard guard(health);
        auto dry = oneSec.DrySubscribe("accumulate");
        // As with the dispatcher, the loop is new in each run while totals_ carries over. The last
        // callback lets Shutdown know that the final minute has been delivered.
        accum::AccumulationLoop loop(
            settings_.accumulation,
            accum::AccumulationContext{*incoming_, *outbound_, *health, ctx.clock, ctx.backlog,
                                       ctx.seriesCounts, totals_, [] { return api::GetStats(); },
                                       nullptr, &stats_, SnapshotHook(),
                                       [this] { NoteAccumulateDelivered(); }});
        loop.Run();
        // Closed before the wait below, so the dispatcher sees the end of its input without
        // depending on the tick task.
        outbound_->Close();
        AwaitClosed(*sendRandomTicksExited_);
        sendTick_->Close();
        dry->Unsubscribe();
      },
      s.run, &stats_);

  StartStatusServer();
}

void Pipeline::StartStatusServer() {
  if (settings_.statusSocket.empty()) return;
  // Static, so that the pointer handed to the server stays valid after this function returns.
  static log::Logger statusLog;
  // Both callbacks use this object, one to build the document and one to sample the rates, which
  // is why Shutdown stops the server before anything else.
  core::Result<std::unique_ptr<status::StatusServer>> server = status::StatusServer::Listen(
      status::StatusServerOptions{settings_.statusSocket}, [this] { return StatusJson(); },
      [this] { rates_.Sample(ctx_.clock.Monotonic(), ListenerTotals()); }, &statusLog);
  if (!server.ok()) {
    // The agent's work does not depend on being watched.
    log::Warnln("status not available:", server.error().message());
    return;
  }
  status_ = std::move(server.value());
}

// Closed listeners are skipped, so an entry's position depends on which ones are open. The order
// text, binary, unix must match the table in StatusJson.
std::vector<ingest::ListenerCounts> Pipeline::ListenerTotals() const {
  std::vector<ingest::ListenerCounts> totals;
  for (const auto& server : {listeners_.text, listeners_.binary, listeners_.unixBinary}) {
    if (server) totals.push_back(server->Counts());
  }
  return totals;
}

std::string Pipeline::StatusJson() {
  status::StatusFigures f;
  f.version = kProgramVersion;
  f.build = std::string(BuildDescription());
  f.hostId = settings_.hostId;
  f.uptimeSeconds = core::GetUptimeSeconds();
  f.unixTime = ctx_.clock.NowTs().sec;

  const std::vector<ingest::ListenerCounts> totals = ListenerTotals();
  // Rates are worked out on the monotonic clock, the same one the samples use, so a step of the
  // wall clock does not distort them. They start from the totals read above, so that counts and
  // rates in one document agree.
  const std::vector<status::ListenerRate> rates = rates_.Rates(ctx_.clock.Monotonic(), totals);
  const std::tuple<const char*, const ingest::Server*, const std::string*> named[] = {
      {"text", listeners_.text.get(), &settings_.listenerUris.text},
      {"binary", listeners_.binary.get(), &settings_.listenerUris.binary},
      {"unix", listeners_.unixBinary.get(), &settings_.listenerUris.unixBinary}};
  // Counts open listeners only, to stay in step with totals and rates. With just text and unix
  // open, both lists have two entries, and unix is read at index 1, not 2.
  size_t i = 0;
  for (const auto& [name, server, address] : named) {
    if (server == nullptr) continue;
    f.listeners.push_back(status::ListenerFigures{name, *address, totals[i], rates[i]});
    ++i;
  }

  f.accumulatorKeys = stats_.AccumulatorKeys();
  f.pendingUnits = stats_.PendingUnits();
  f.backlogLimit = ctx_.backlog.Len();
  f.backlogCapacity = ctx_.backlog.Capacity();
  f.lastSend = stats_.GetLastSend();
  f.retries = stats_.Retries();
  f.apiDownSeconds = ApiDownSeconds(f.lastSend, senderMark_.load(), f.uptimeSeconds);
  f.tasks = ctx_.checkins.Tasks();
  f.restarts = stats_.Restarts();
  f.droppedTicks = oneSec_->Dropped();
  return status::StatusDocument(f);
}

// The flag is never reset here, so a wait that begins after the delivery returns at once.
void Pipeline::NoteAccumulateDelivered() {
  core::MutexLock lk(deliveredMu_);
  accumulateDelivered_ = true;
  deliveredCv_.NotifyAll();
}

// Returns false when the limit passes first. The condition is checked with deliveredMu_ held, so a
// notification between the check and the wait is not lost.
bool Pipeline::AwaitAccumulateDelivered(std::chrono::nanoseconds limit) {
  core::MutexLock lk(deliveredMu_);
  return ctx_.clock.WaitFor(deliveredMu_, deliveredCv_, limit, [this] {
    deliveredMu_.AssertHeld();
    return accumulateDelivered_;
  });
}

// Each stage.Set comes just before the wait it names, so the slot shows which wait is in progress
// if the shutdown hangs.
bool Pipeline::Shutdown(int /*sig*/, proc::StageSlot& stage) {
  // Nothing may ask for figures once their sources begin to go away.
  if (status_) status_->Stop();
  // No processor restriction to lift: the tasks are not confined to one processor.
  ctx_.clock.SleepFor(kShutdownPause);

  // Each server is closed on a thread of its own, so that a slow one does not hold up the others.
  // The thread holds a share of the server and is not joined; the exit channels below show when a
  // listener is done.
  for (const auto& server : {listeners_.text, listeners_.binary, listeners_.unixBinary}) {
    if (!server) continue;
    core::Result<core::Thread> closer =
        core::StartThread([server] { (void)server->Close(); }, {core::kSmallStackBytes});
    if (closer.ok()) {
      closer.value().detach();
    } else {
      // No thread to be had: closing here only takes the listeners down one after another.
      (void)server->Close();
    }
  }
  const std::pair<const char*, Done*> listenerExits[] = {
      {"asExited", asExited_.get()},
      {"asGobExited", asGobExited_.get()},
      {"asUnixGobExited", asUnixGobExited_.get()},
  };
  // The listeners put messages on incoming_, so they must all be out before it is closed.
  for (const auto& [name, exited] : listenerExits) {
    if (exited == nullptr) continue;
    stage.Set(name);
    AwaitClosed(*exited);
  }

  // The accumulation loop delivers a minute it is still cutting, then saves its state and
  // ends; the dispatcher is told to make its final delivery only once that minute is on
  // `outbound`, or it would arrive after and be dropped. The wait is bounded: a loop that
  // never says so (a failed run, a snapshot far too slow) must not cost the units already
  // pending their delivery.
  incoming_->Close();
  stage.Set(kStageAccumulateDelivered);
  if (!AwaitAccumulateDelivered(kAccumulateDeliveredWait)) {
    log::Warnln("shutdown: accumulate has not delivered its last matrices after",
                core::FormatDuration(kAccumulateDeliveredWait));
  }
  // Makes the dispatcher finish. The sender ends after it, so waiting for the sender covers both.
  closeDispatch_->Close();

  stage.Set("senderExited");
  AwaitClosed(*senderExited_);

  stage.Set(kStageTicker);
  // Fetched before Stop, and held as a shared pointer so that the channel outlives the wait. The
  // ticker goes last because the other tasks rely on it until they end.
  std::shared_ptr<core::Chan<core::Unit>> finished = oneSec_->FinishCh();
  oneSec_->Stop();
  AwaitClosed(*finished);
  // Every subscriber has left: the ticker's task is joined here, not abandoned at the exit.
  oneSec_.reset();
  return true;
}

}  // namespace plx::agent
