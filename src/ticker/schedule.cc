#include "ticker/schedule.h"

namespace plx::ticker {

using std::chrono::nanoseconds;

nanoseconds AlignmentDelay(std::chrono::system_clock::time_point now, nanoseconds period,
                           nanoseconds offset) {
  const auto sinceEpoch = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch());
  // The remainder of a negative count is negative; fold it into [0, period).
  nanoseconds c = sinceEpoch % period;
  if (c < nanoseconds::zero()) c += period;
  if (c == offset) return nanoseconds::zero();
  if (c < offset) return offset - c;
  return offset + period - c;
}

std::chrono::steady_clock::time_point NextSlot(std::chrono::steady_clock::time_point previous,
                                               std::chrono::steady_clock::time_point now,
                                               nanoseconds period) {
  auto next = previous + period;
  if (next >= now) return next;
  const auto behind = std::chrono::duration_cast<nanoseconds>(now - next);
  const auto slots = (behind + period - nanoseconds(1)) / period;
  return next + slots * period;
}

}  // namespace plx::ticker
