#include "deliver/sender.h"

#include <optional>
#include <string_view>
#include <utility>

#include "checkin/ident.h"
#include "core/textfmt.h"
#include "log/log.h"
#include "series/payload_limit.h"

namespace plx::deliver {

namespace {

constexpr int kPayloadTooLarge = 413;
constexpr std::string_view kTimeoutText = "i/o timeout";

}  // namespace

Sender::Sender(SenderSettings settings, SenderContext context)
    : settings_(settings),
      ctx_(std::move(context)),
      lastSuccess_(ctx_.lastSuccess ? *ctx_.lastSuccess : ownMark_) {}

void Sender::Run() {
  while (std::optional<deliver::PendingUnit> unit = ctx_.dispatch.Recv()) {
    Deliver(std::move(*unit));
  }
}

std::string Sender::Elapsed(std::chrono::steady_clock::time_point start) {
  return core::FormatDuration(ctx_.clock.Monotonic() - start);
}

void Sender::Deliver(deliver::PendingUnit unit) {
  const auto start = ctx_.clock.Monotonic();
  if (!unit.IsPacked()) {
    ctx_.seriesCounts.updateObsPerHost(unit.GetRaw(), settings_.hostId);
    if (core::Error err = unit.Pack(ctx_.pack); !err.ok()) {
      ctx_.health.Error("");
      log::Warnf("sender: cannot pack a set of observations {}", unit.GetComment());
      return;
    }
  }

  // The unit keeps its bytes: a failed post may still need them for a retry or an archive.
  const api::ApiResult result = ctx_.post(unit.GetPacked());
  if (result.ok()) {
    // The uptime is read before the outcome is reported, on both paths, so that whoever
    // watches the check-in state knows the counter has been read for this unit.
    lastSuccess_ = ctx_.uptime();
    RecordSend(result, lastSuccess_);
    ctx_.health.Ok();
    log::Printf("sender: sent a set of observations {} to the API with no error [request time: {}]",
                unit.GetComment(), Elapsed(start));
    return;
  }
  OnFailure(std::move(unit), result, start);
}

void Sender::OnFailure(deliver::PendingUnit unit, const api::ApiResult& result,
                       std::chrono::steady_clock::time_point start) {
  // Counted from the start until the first success; unsigned, like the counter itself.
  const uint32_t now = ctx_.uptime();
  const uint32_t downTime = now - lastSuccess_;
  RecordSend(result, now);
  const bool withinRetryWindow = downTime <= kRetryWindowSeconds;
  const std::string& errText = result.error.message();

  std::string message;
  if (withinRetryWindow && errText.find(kTimeoutText) != std::string::npos) {
    message = checkin::Rand();
    api::Event event;
    event.Start = core::Ts::FromTime(ctx_.clock.Now()).sec;
    event.UUID = message;
    event.Host = settings_.hostId;
    event.Type = kConnectivityEventType;
    event.Level = "warn";
    event.Message = kConnectivityEventMessage;
    if (!ctx_.events.Send(std::move(event))) {
      log::Warnln("sender: events queue closed, connectivity event not raised");
    }
  }
  ctx_.health.Error(message);

  if (result.response && result.response->status_code == kPayloadTooLarge) {
    // The service will refuse these bytes every time: give them up, and make later
    // payloads smaller so they fit.
    if (std::optional<int64_t> halved =
            series::HalveMaxMetricsPerPayloadAbove(kMinHalvedPayloadLimit)) {
      log::Warnf(
          "sender: {} (won't retry, halving maxMetricsPerPayload to {}, {}) [request time: {}]",
          errText, *halved, unit.GetComment(), Elapsed(start));
    } else {
      log::Warnf("sender: {} (won't retry, {}) [request time: {}]", errText, unit.GetComment(),
                 Elapsed(start));
    }
    ctx_.archive(std::move(unit).GetRaw(ctx_.unpack), "sender");
    return;
  }

  if (withinRetryWindow) {
    log::Warnf("sender: {} (will retry, {}) [request time: {}]", errText, unit.GetComment(),
               Elapsed(start));
    // Waits for room; the unit stays ours if the queue turns out to be closed.
    core::ChanStatus st;
    do {
      st = ctx_.retries.SendFor(unit, std::chrono::hours(1));
    } while (st == core::ChanStatus::kWouldBlock);
    if (st == core::ChanStatus::kOk && ctx_.stats != nullptr) ctx_.stats->CountRetry();
    if (st == core::ChanStatus::kClosed) {
      // Nobody will retry it any more: archive it rather than drop it.
      log::Warnf("sender: retries queue closed, archiving {}", unit.GetComment());
      ctx_.archive(std::move(unit).GetRaw(ctx_.unpack), "sender");
    }
    return;
  }

  log::Warnf("sender: API down for {} seconds, using S3 for {}", downTime, unit.GetComment());
  ctx_.archiveNow(std::move(unit).GetRaw(ctx_.unpack), "sender(tout)");
}

void Sender::RecordSend(const api::ApiResult& result, uint32_t uptime) {
  if (ctx_.stats == nullptr) return;
  ctx_.stats->RecordSend(result.ok(), result.ok() ? std::string() : result.error.message(),
                         core::Ts::FromTime(ctx_.clock.Now()).sec, uptime);
}

}  // namespace plx::deliver
