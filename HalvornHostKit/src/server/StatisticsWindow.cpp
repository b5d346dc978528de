#include "HalvornHostKit/server/StatisticsWindow.h"

#include <algorithm>
#include <limits>

namespace halvorn {

std::optional<double> medianMilliseconds(std::vector<double> seconds) {
  if (seconds.empty()) return std::nullopt;
  const auto middle = seconds.begin() + static_cast<std::ptrdiff_t>(seconds.size() / 2);
  std::nth_element(seconds.begin(), middle, seconds.end());
  return *middle * 1000;
}

void StatisticsWindow::addLost(std::uint32_t count) {
  const std::uint64_t sum = std::uint64_t{lost} + count;
  lost = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

void StatisticsWindow::restart(HostTime now) {
  *this = StatisticsWindow{};
  start = now;
}

}  // namespace halvorn
