#pragma once
// A small count of units that refills one unit per interval of host time, up to its capacity:
// how often a source may do something costly or be answered. Starts full.

#include "HalvornStream/base/HostClock.h"

namespace halvorn {

class RefillBudget {
 public:
  RefillBudget(int capacity, HostTime unitInterval, HostTime now);

  // Refills for the time since the last call and takes one unit; false (and nothing taken)
  // when none is left.
  bool take(HostTime now);
  // Gives back a unit taken for something that did not happen.
  void giveBack();
  // Whether it would be full at `now`: then it holds nothing worth keeping.
  bool isFull(HostTime now) const;

 private:
  void refill(HostTime now);

  int capacity_;
  HostTime unitInterval_;
  int units_;
  HostTime refilled_;
};

}  // namespace halvorn
