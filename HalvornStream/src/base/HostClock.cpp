#include "HalvornStream/base/HostClock.h"

#include <time.h>

namespace halvorn {

HostTime SystemClock::now() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<HostTime>(ts.tv_sec) * nanosecondsPerSecond + static_cast<HostTime>(ts.tv_nsec);
}

const SystemClock& SystemClock::shared() {
  static const SystemClock clock;
  return clock;
}

}  // namespace halvorn
