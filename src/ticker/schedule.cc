/*
 * Reduces a wall time to its position within the period, from which both the first wait and each
 * later slot are worked out.
 */
#include "ticker/schedule.h"

namespace plx::ticker {

using std::chrono::nanoseconds;

nanoseconds PhaseOf(std::chrono::system_clock::time_point t, nanoseconds period) {
  const auto sinceEpoch = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // The remainder of a negative count is negative; fold it into [0, period).
  nanoseconds c = sinceEpoch % period;
  if (c < nanoseconds::zero()) c += period;
  return c;
}

nanoseconds AlignmentDelay(std::chrono::system_clock::time_point now, nanoseconds period,
                           nanoseconds offset) {
  const nanoseconds c = PhaseOf(now, period);
  if (c == offset) return nanoseconds::zero();
  if (c < offset) return offset - c;
  // Period 10, offset 3, c = 7: wait 6, into the next period.
  return offset + period - c;
}

std::chrono::system_clock::time_point SlotAfter(std::chrono::system_clock::time_point delivered,
                                                nanoseconds period, nanoseconds phase) {
  const auto periodStart =
      delivered -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(PhaseOf(delivered, period));
  // Built from the period's start, so a late delivery doesn't shift later slots: period 10, phase
  // 3, delivered at 27 gives 20 + 13 = 33.
  return periodStart +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(period + phase);
}

}  // namespace plx::ticker
