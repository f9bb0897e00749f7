#include "deliver/dispatcher.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/thread_start.h"
#include "log/log.h"
#include "series/payload_limit.h"
#include "series/series.h"

namespace plx::deliver {

namespace {

// Debug lines of series building go to the process-wide logger at DEBUG.
class DebugLog final : public core::Logger {
 public:
  void PrintMessage(std::string_view msg) override { log::Debugln(msg); }
  void FatalMessage(std::string_view msg) override { log::Fatalln(msg); }
  void PanicMessage(std::string_view msg) override { log::Debugln(msg); }
};

}  // namespace

Archiver ArchiveInBackground(archive::DumpSettings settings) {
  auto refusalLogged = std::make_shared<std::atomic<bool>>(false);
  return [settings = std::move(settings), refusalLogged](payload::Payload series,
                                                         std::string_view caller) {
    auto shared = std::make_shared<payload::Payload>(std::move(series));
    core::Result<core::Thread> task =
        core::StartThread([settings, shared, caller = std::string(caller)] {
          archive::TimedDumpToS3(settings, *shared, caller);
        });
    if (task.ok()) {
      task.value().detach();
      return;
    }
    // No thread to be had: the series are archived here rather than lost; the dump is
    // bounded in time.
    if (!refusalLogged->exchange(true)) {
      log::Warnln("archive: dumping on the caller's task:", task.error().message(),
                  "(logged once)");
    }
    archive::TimedDumpToS3(settings, *shared, caller);
  };
}

Dispatcher::Dispatcher(DispatcherSettings settings, DispatcherContext context)
    : settings_(settings), ctx_(std::move(context)) {}

void Dispatcher::Run() {
  closing_ = false;
  dispatchClosed_ = false;
  emptyTicks_ = 0;
  // `dispatch` is closed on every way out, also when the body fails, so the sender is
  // never left waiting on a dispatcher that is gone.
  struct CloseOnExit {
    Dispatcher& d;
    ~CloseOnExit() { d.CloseDispatch(); }
  } closeOnExit{*this};

  accum::OutboundChan* outbound = &ctx_.outbound;
  UnitChan* retries = &ctx_.retries;
  SignalChan* closeDispatch = &ctx_.closeDispatch;
  core::Ts tick;
  bool tickOk = false;
  metric::ObservationMatrix matrix;
  bool matrixOk = false;
  deliver::PendingUnit unit;
  bool unitOk = false;
  core::Unit signal;
  bool signalOk = false;
  for (;;) {
    const int which = core::Select(
        core::OnRecv(&ctx_.sendTick, tick, tickOk), core::OnRecv(closeDispatch, signal, signalOk),
        core::OnRecv(retries, unit, unitOk), core::OnRecv(outbound, matrix, matrixOk));
    switch (which) {
      case 0:
        if (closing_) {
          EndOutbound(outbound);
          return;
        }
        if (!tickOk) {
          log::Warnln("dispatcher: ticker closed before dispatch");
          return;
        }
        OnTick();
        break;
      case 1:
        log::Debugln("dispatcher: closeDispatch closed");
        if (!closing_) Close();
        closeDispatch = nullptr;
        break;
      case 2:
        if (!unitOk) {
          log::Debugln("dispatcher: retries closed");
          retries = nullptr;
        } else if (closing_) {
          log::Warnln("dispatcher: retry discarded");
        } else {
          pushToFront(std::move(unit));
        }
        unit = deliver::PendingUnit();
        break;
      case 3:
        if (!matrixOk) {
          log::Debugln("dispatcher: outbound closed");
          outbound = nullptr;
        } else if (closing_) {
          log::Warnln("dispatcher: newMatrix discarded");
        } else {
          OnMatrix(matrix);
        }
        matrix = metric::ObservationMatrix();
        break;
    }
    PublishPending();
  }
}

void Dispatcher::OnMatrix(const metric::ObservationMatrix& matrix) {
  static DebugLog debugLog;
  for (payload::Payload& p : series::buildSeries(matrix, settings_.maxQueryMetrics, debugLog)) {
    queuePending(std::move(p));
  }
}

void Dispatcher::OnTick() {
  PendingList& pending = ctx_.pending;
  const size_t n = pending.size();
  if (n > 0) {
    if (emptyTicks_ >= kEmptyTicksUnhealthy) log::Println("dispatcher: pending no longer empty");
    emptyTicks_ = 0;
  } else {
    emptyTicks_++;
  }

  bool ok = n == 0;
  while (!pending.empty()) {
    deliver::PendingUnit front = std::move(pending.front());
    pending.pop_front();
    if (ctx_.dispatch.TrySend(front) != core::ChanStatus::kOk) {
      log::Println(
          "dispatcher: dispatch queue is full, will re-attempt observations dispatch later");
      pushToFront(std::move(front));
      ok = false;
      break;
    }
    ok = true;
  }
  if (pending.empty()) ok = ok && emptyTicks_ < kEmptyTicksUnhealthy;
  ctx_.health.CondOk(ok);

  if (!pending.empty()) {
    log::Printf("dispatcher: {} samples remaining in queue after dispatch", pending.size());
  } else if (emptyTicks_ >= kEmptyTicksUnhealthy) {
    log::Warnln("dispatcher: pending empty", emptyTicks_, "ticks in a row");
  }
}

void Dispatcher::Close() {
  closing_ = true;
  // What already waits in the queues when the shutdown begins was cut from the
  // accumulator (or handed back by the sender) before it: take it now, so that the
  // final delivery carries it instead of it being dropped once `dispatch` is closed.
  deliver::PendingUnit returned;
  while (ctx_.retries.TryRecv(returned) == core::ChanStatus::kOk) {
    pushToFront(std::move(returned));
    returned = deliver::PendingUnit();
  }
  metric::ObservationMatrix waiting;
  while (ctx_.outbound.TryRecv(waiting) == core::ChanStatus::kOk) {
    OnMatrix(waiting);
    waiting = metric::ObservationMatrix();
  }

  PendingList& pending = ctx_.pending;
  while (!pending.empty()) {
    deliver::PendingUnit front = std::move(pending.front());
    pending.pop_front();
    if (!ctx_.dispatch.Send(std::move(front))) break;  // closed: nobody can take it
  }
  PublishPending();
  CloseDispatch();
}

void Dispatcher::EndOutbound(accum::OutboundChan* outbound) {
  if (outbound == nullptr) return;
  // Nobody reads `outbound` once this task has gone: closing it lets a late send return at
  // once instead of waiting for room that never comes. What still waits there is dropped
  // as any matrix arriving after the final delivery is.
  outbound->Close();
  metric::ObservationMatrix late;
  while (outbound->TryRecv(late) == core::ChanStatus::kOk) {
    log::Warnln("dispatcher: newMatrix discarded");
    late = metric::ObservationMatrix();
  }
}

void Dispatcher::PublishPending() {
  if (ctx_.stats != nullptr) ctx_.stats->SetPendingUnits(ctx_.pending.size());
}

void Dispatcher::CloseDispatch() {
  if (dispatchClosed_) return;
  dispatchClosed_ = true;
  ctx_.dispatch.Close();
}

void Dispatcher::queuePending(payload::Payload payload) {
  PendingList& pending = ctx_.pending;
  const int64_t m = deliver::getMetricsCount(payload);
  if (m == 0) return;
  int64_t n = static_cast<int64_t>(pending.size());
  if (n == 0) {
    pending.push_back(deliver::NewPendingUnit(std::move(payload)));
    return;
  }
  if (n < ctx_.backlog.Len()) {
    deliver::PendingUnit& back = pending.back();
    if (!back.IsPacked()) {
      const int64_t l = deliver::getMetricsCount(back.GetRaw());
      const int64_t max = series::GetMaxMetricsPerPayload();
      if (l + m <= max) {
        log::Debugf(
            "queuePending: appending newObservations to the last element of pending, len: {} + "
            "{} == {} <= {}",
            l, m, l + m, max);
        back.Append(std::move(payload));
        return;
      }
      // The newest unit is full: it will not grow any more, so it is packed now.
      ctx_.seriesCounts.updateObsPerHost(back.GetRaw(), settings_.hostId);
      if (core::Error err = back.Pack(ctx_.pack); !err.ok()) {
        log::Warnln("compressing workunit failed, discarding:", err.message());
        pending.pop_back();
        n--;
      } else {
        log::Println("compressed workunit:", back.GetComment());
      }
    }
    pending.push_back(deliver::NewPendingUnit(std::move(payload)));
    log::Println("queuePending:", n, "sample(s) in backlog");
    return;
  }
  // The backlog is full: the oldest unit makes room, and no merging is tried.
  deliver::PendingUnit oldest = std::move(pending.front());
  pending.pop_front();
  ctx_.archive(std::move(oldest).GetRaw(ctx_.unpack), "queuePending");
  pending.push_back(deliver::NewPendingUnit(std::move(payload)));
}

void Dispatcher::pushToFront(deliver::PendingUnit unit) {
  PendingList& pending = ctx_.pending;
  const int64_t n = static_cast<int64_t>(pending.size());
  if (n < ctx_.backlog.Len()) {
    pending.push_front(std::move(unit));
    if (n >= 1) log::Println("pushToFront:", n, "sample(s) in backlog");
    return;
  }
  ctx_.archive(std::move(unit).GetRaw(ctx_.unpack), "pushToFront");
}

}  // namespace plx::deliver
