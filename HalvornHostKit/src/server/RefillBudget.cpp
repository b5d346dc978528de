#include "HalvornHostKit/server/RefillBudget.h"

#include <algorithm>

namespace halvorn {

RefillBudget::RefillBudget(int capacity, HostTime unitInterval, HostTime now)
    : capacity_(capacity), unitInterval_(unitInterval), units_(capacity), refilled_(now) {}

void RefillBudget::refill(HostTime now) {
  if (now < refilled_) {
    refilled_ = now;  // a clock that went back refills nothing
    return;
  }
  const HostTime units = (now - refilled_) / unitInterval_;
  if (units == 0) return;
  if (units >= static_cast<HostTime>(capacity_ - units_)) {
    units_ = capacity_;
    refilled_ = now;
  } else {
    units_ += static_cast<int>(units);
    refilled_ += units * unitInterval_;  // keeps the part of an interval already waited
  }
}

bool RefillBudget::take(HostTime now) {
  refill(now);
  if (units_ < 1) return false;
  --units_;
  return true;
}

void RefillBudget::giveBack() { units_ = std::min(units_ + 1, capacity_); }

bool RefillBudget::isFull(HostTime now) const {
  if (units_ >= capacity_) return true;
  return now >= refilled_ && (now - refilled_) / unitInterval_ >= static_cast<HostTime>(capacity_ - units_);
}

}  // namespace halvorn
