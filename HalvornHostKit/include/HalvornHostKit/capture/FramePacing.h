#pragma once
// Frame pacing on the host clock: ticks fall on a grid of whole intervals from the start,
// so a late tick neither drifts the pace nor makes up for lost ticks with a burst.

#include <stdexcept>

#include "HalvornStream/base/HostClock.h"

namespace halvorn {

// One second over the rate; a rate below 1 is refused (std::invalid_argument).
inline HostTime frameInterval(int framesPerSecond) {
  if (framesPerSecond < 1) throw std::invalid_argument("the frame rate must be at least 1");
  return nanosecondsPerSecond / static_cast<HostTime>(framesPerSecond);
}

// The first grid point after `now` that follows `previous`: `previous` + `interval`, or a
// later multiple when ticks were missed. `interval` must be positive.
inline HostTime nextFrameDeadline(HostTime previous, HostTime interval, HostTime now) {
  HostTime next = previous + interval;
  if (next <= now) next += ((now - next) / interval + 1) * interval;
  return next;
}

}  // namespace halvorn
