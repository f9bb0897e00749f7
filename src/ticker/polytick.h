// New: the ticker of this agent (see ticker/ticker.h for the interfaces).
//
// The ticker owns one task. With an offset of zero or more it first waits until the wall
// clock's position within the period equals the offset, delivers a tick at once, and
// then one per period; with a negative offset it does not align and the first tick comes
// one period after New. Delivery is one pass over the subscribers under the ticker's
// lock, with non-waiting queue operations only. All time comes from `clock`: alignment
// and tick values from its wall time, the schedule and the waits from its monotonic
// time; the clock must outlive the ticker.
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
