/*
 * Filters incoming ticks through one threshold, `next`, recomputed after each tick that gets past
 * it.
 */
#include "deliver/tick_spreader.h"

#include <optional>

#include "core/error.h"
#include "core/ts.h"
#include "log/log.h"

namespace plx::deliver {

void SendRandomTicks(uint64_t hostId, int64_t period, ticker::TickChan& ticks,
                     SendTickChan& sendTick, core::Clock& clock) {
  // The upper bound keeps the cast to `width` from truncating.
  if (period <= 0 || period > UINT32_MAX) {
    throw core::ProgrammingError("SendRandomTicks: period must be positive");
  }
  const auto width = static_cast<uint32_t>(period);
  const auto seed = static_cast<uint32_t>(hostId);  // the low 32 bits
  core::Ts next;
  while (std::optional<ticker::Tick> tick = ticks.Recv()) {
    const core::Ts s = core::Ts::FromTime(*tick);
    if (next.sec != 0 && s < next) continue;
    core::Ts value = s;
    if (sendTick.TrySend(value) != core::ChanStatus::kOk) {
      log::Warnf("Dropped tick at {}", s.sec);
    }
    // Reached after a failed send too: the dropped tick is not offered again, and the threshold
    // moves on from the clock's current time.
    next = core::Ts::FromTime(clock.Now()).Ceil(width).RandomlyWithin(width, {seed});
  }
}

}  // namespace plx::deliver
