#pragma once
// Which capture scale suits the bit rate: with few bits per native pixel a smaller picture
// looks better than a starved full-size one. Thresholds for going down and up differ and a
// wish must persist before it is acted on, so the scale does not oscillate.

#include <array>
#include <cstdint>
#include <optional>

#include "HalvornStream/base/HostClock.h"

namespace halvorn {

namespace ScalePolicy {

inline constexpr std::array<double, 3> scales = {1.0, 0.75, 0.5};
inline constexpr HostTime lowerAfter = 2'000'000'000ULL;  // persistence before a smaller scale
inline constexpr HostTime raiseAfter = 4'000'000'000ULL;  // before a larger one

// The level (index into `scales`) nearest to `scale`; ties go to the larger scale.
int level(double scale);

struct Allowed {
  int lowest;   // the level must be at least this
  int highest;  // and may be at most this
};
// Bits per second per native pixel decide the allowed levels.
Allowed allowedLevels(double bitsPerPixel);

struct Candidate {
  int level;
  HostTime since;
};

// One decision step: updates `candidate` and returns the level to switch to once the wish has
// persisted long enough, else nothing.
std::optional<int> decide(int current, double bitsPerPixel, HostTime now,
                          std::optional<Candidate>& candidate);

}  // namespace ScalePolicy

}  // namespace halvorn
