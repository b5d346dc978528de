#pragma once
// Frame pacing on the host clock: ticks fall on a grid of whole intervals from the start,
// so a late tick neither drifts the pace nor makes up for lost ticks with a burst.

#include <algorithm>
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

// A screen that has not changed for a second is looked at for changes about twenty times a
// second instead of at the frame rate: a still desktop then costs little, and the first
// change after it comes at most one look late. The interval stays a whole number of frame
// intervals, so the pace falls back onto the frame grid.
inline constexpr HostTime stillLookInterval = millisecondsToHostTime(50);

// How long after a look at the screen the next one comes, `unchangedLooks` looks after the
// last change, at `interval` a frame.
inline HostTime screenLookInterval(HostTime interval, int unchangedLooks) {
  if (interval == 0) return interval;
  // Rounded: a frame interval of 1/60 s is a whole nanosecond count only approximately.
  const HostTime looksPerSecond = (nanosecondsPerSecond + interval / 2) / interval;
  if (static_cast<HostTime>(unchangedLooks) < looksPerSecond) return interval;
  const HostTime frames = std::max<HostTime>(1, (stillLookInterval + interval / 2) / interval);
  return frames * interval;
}

}  // namespace halvorn
