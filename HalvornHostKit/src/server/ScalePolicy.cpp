#include "HalvornHostKit/server/ScalePolicy.h"

#include <cmath>

namespace halvorn::ScalePolicy {

int level(double scale) {
  int chosen = std::abs(scales[1] - scale) < std::abs(scales[0] - scale) ? 1 : 0;
  if (std::abs(scales[2] - scale) < std::abs(scales[static_cast<std::size_t>(chosen)] - scale)) chosen = 2;
  return chosen;
}

Allowed allowedLevels(double bitsPerPixel) {
  if (bitsPerPixel < 0.85) return {2, 2};
  if (bitsPerPixel < 1.0625) return {1, 2};
  if (bitsPerPixel < 1.7) return {1, 1};
  if (bitsPerPixel < 2.112) return {0, 1};
  return {0, 0};
}

std::optional<int> decide(int current, double bitsPerPixel, HostTime now,
                          std::optional<Candidate>& candidate) {
  const auto allowed = allowedLevels(bitsPerPixel);
  std::optional<int> target;
  if (current < allowed.lowest) {
    target = allowed.lowest;
  } else if (current > allowed.highest) {
    target = allowed.highest;
  }
  if (!target) {
    candidate.reset();
    return std::nullopt;
  }
  if (!candidate || candidate->level != *target) {
    candidate = Candidate{*target, now};
    return std::nullopt;
  }
  const HostTime needed = *target > current ? lowerAfter : raiseAfter;
  if (now - candidate->since < needed) return std::nullopt;
  candidate.reset();
  return target;
}

}  // namespace halvorn::ScalePolicy
