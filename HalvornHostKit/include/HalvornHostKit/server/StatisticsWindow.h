#pragma once
// Counters of one statistics window (about a second) and the medians the host reports.

#include <cstdint>
#include <optional>
#include <vector>

#include "HalvornStream/base/HostClock.h"

namespace halvorn {

// Median of seconds in milliseconds: the upper middle element; nothing for an empty list.
std::optional<double> medianMilliseconds(std::vector<double> seconds);

struct StatisticsWindow {
  static constexpr std::size_t largestDelayCount = 1000;

  HostTime start = 0;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint32_t lost = 0;  // saturating
  std::uint64_t keyframes = 0;
  std::uint64_t refreshes = 0;
  std::uint64_t refinements = 0;
  std::uint64_t skipped = 0;
  std::uint64_t retransmitted = 0;
  std::vector<double> captureDelays;  // seconds
  std::vector<double> pacingDelays;   // seconds

  void addLost(std::uint32_t count);
  static void addDelay(std::vector<double>& delays, double seconds) {
    if (delays.size() < largestDelayCount) delays.push_back(seconds);
  }
  // Starts a new window at `now`.
  void restart(HostTime now);
};

}  // namespace halvorn
