// Tick spreader: turns the one-second ticker into one tick per minute at a host-specific
// second, so that many hosts do not all post at the same instant. The first tick is
// passed on at once; after that the next one passed on is the first at or after a second
// picked pseudo-randomly within the coming minute from that minute and the host id.
//
// Threads: runs on the calling task until `ticks` is closed. Never waits on `sendTick`:
// a tick that finds its one place taken is dropped with the warning "Dropped tick at <s>".
// Errors: none; `period` must be positive (a programming error otherwise).
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "deliver/dispatcher.h"
#include "ticker/ticker.h"

namespace plx::deliver {

// `period` in seconds (60 in the product).
void SendRandomTicks(uint64_t hostId, int64_t period, ticker::TickChan& ticks,
                     SendTickChan& sendTick, core::Clock& clock);

}  // namespace plx::deliver
