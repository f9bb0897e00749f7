// The ticker's schedule arithmetic, kept apart from the ticker task so that it can be
// checked without waiting on real time.
//
// Ticks fall on slots of the clock's wall time: instants whose position within the period
// (counted from the Unix epoch) is the phase, so a phase of 0 on a period of 1 s means
// whole seconds. Pure functions; the period must be positive (the caller checks).
#pragma once

#include <chrono>

namespace plx::ticker {

// The position of `t` within `period`, in [0, period).
std::chrono::nanoseconds PhaseOf(std::chrono::system_clock::time_point t,
                                 std::chrono::nanoseconds period);

// How long to wait from `now` until the wall clock stands at an instant whose position
// within `period` equals `offset`: zero when it already does; offset - c when the
// current position c is below the offset, else offset + period - c. An offset of a
// whole period or more is taken as it stands (the wait then exceeds the offset's
// position within the period by whole periods).
std::chrono::nanoseconds AlignmentDelay(std::chrono::system_clock::time_point now,
                                        std::chrono::nanoseconds period,
                                        std::chrono::nanoseconds offset);

// The slot for the tick after one delivered at `delivered`: the slot (position `phase`,
// in [0, period)) of the period after the one `delivered` lies in. A tick delivered late,
// in the next period, thus stands for that period: no period gets two ticks, and the
// slots passed meanwhile are skipped rather than delivered in a burst.
std::chrono::system_clock::time_point SlotAfter(std::chrono::system_clock::time_point delivered,
                                                std::chrono::nanoseconds period,
                                                std::chrono::nanoseconds phase);

}  // namespace plx::ticker
