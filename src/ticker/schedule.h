// The ticker's schedule arithmetic, kept apart from the ticker task so that it can be
// checked without waiting on real time.
//
// Alignment works on wall-clock nanoseconds since the Unix epoch (so a phase of 1 s on a
// period of 1 s means whole seconds); once aligned the ticker keeps to a steady-clock
// schedule, so ticks neither drift nor jump when the wall clock is set. Pure functions;
// the period must be positive (the caller checks).
#pragma once

#include <chrono>

namespace plx::ticker {

// How long to wait from `now` until the wall clock stands at an instant whose position
// within `period` equals `offset`: zero when it already does; offset - c when the
// current position c is below the offset, else offset + period - c. An offset of a
// whole period or more is taken as it stands (the wait then exceeds the offset's
// position within the period by whole periods).
std::chrono::nanoseconds AlignmentDelay(std::chrono::system_clock::time_point now,
                                        std::chrono::nanoseconds period,
                                        std::chrono::nanoseconds offset);

// The slot after `previous` on the schedule previous + k * period (k >= 1): the first one
// at or after `now`. Slots already passed (the ticker task ran late) are skipped rather
// than delivered in a burst.
std::chrono::steady_clock::time_point NextSlot(std::chrono::steady_clock::time_point previous,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::nanoseconds period);

}  // namespace plx::ticker
