// New: the ticker of this agent (see ticker/ticker.h for the interfaces).
//
// The ticker owns one task. With an offset of zero or more it first waits until the wall
// clock's position within the period equals the offset, delivers a tick at once, and
// then one per period; with a negative offset it does not align and the first tick comes
// one period after New. Delivery is one pass over the subscribers under the ticker's
// lock, with non-waiting queue operations only. All time comes from `clock`, which must
// outlive the ticker: ticks fall on slots of its wall time (the offset's position within
// each period, or the start's when not aligned), and each tick carries the wall time of
// its delivery; the waits are on its monotonic time, as long as it says reaching the next
// slot takes. So on the process clock, which runs slow for a while after the host's clock
// was set back, ticks still fall on its whole seconds, one per second. A period never
// gets two ticks: a tick delivered late stands for the period it came in, and the slots
// passed meanwhile are skipped. On a clock whose wall time is set back by more than a
// period under a wait, the tick comes when the wait ends and the slots start again from
// the new time; a clock set forward is followed at the next tick.
// Errors: a period that is not positive is a programming error.
#pragma once

#include <chrono>
#include <memory>

#include "core/clock.h"
#include "ticker/ticker.h"

namespace plx::ticker {

std::shared_ptr<Ticker> New(std::chrono::nanoseconds period, std::chrono::nanoseconds offset,
                            core::Clock& clock = core::SystemClock());

}  // namespace plx::ticker
