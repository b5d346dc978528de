#pragma once
// Frame pacing on the host clock. Still images and videos tick on a grid of whole intervals
// from the start, so a late tick neither drifts the pace nor makes up for lost ticks with a
// burst; the screen is looked at after its own changes.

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

// A screen that has not changed for a second is looked at for changes twenty times a second
// instead of at the frame rate: a still desktop then costs little, and the first change
// after it comes at most one look late.
inline constexpr HostTime stillLookInterval = millisecondsToHostTime(50);
inline constexpr HostTime stillAfter = nanosecondsPerSecond;
// A look that finds nothing just after a change looks again this share of a frame interval
// later, for this many frame intervals after the change.
inline constexpr HostTime quickLooksPerFrame = 4;
inline constexpr HostTime quickLookFrames = 2;

// When the screen is looked at next, after a look at `lookedAt` that found a change or not,
// the last change having been found at `changedAt`, at `interval` a frame. A change is
// followed by a look one interval later, so frames never come faster than the rate. A look
// that finds nothing right after a change looks again a quarter interval later: a drawing
// that just missed its look is caught within a few milliseconds instead of a whole interval
// later, and the looks settle just after the application's own frames instead of beating
// against them, which would lose one frame and show the next twice as far on. Changes that
// come now and then (typing) are looked for at the frame rate, a still screen twenty times a
// second.
inline HostTime nextScreenLook(HostTime lookedAt, bool changed, HostTime changedAt, HostTime interval) {
  if (changed) return lookedAt + interval;
  const HostTime since = lookedAt >= changedAt ? lookedAt - changedAt : 0;
  if (since >= stillAfter) return lookedAt + std::max(interval, stillLookInterval);
  if (since >= quickLookFrames * interval) return lookedAt + interval;
  return lookedAt + std::max<HostTime>(interval / quickLooksPerFrame, 1);
}

}  // namespace halvorn
