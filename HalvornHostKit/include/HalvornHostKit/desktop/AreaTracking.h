#pragma once
// Follows the front window on a queue of its own and reports where it lies.

#include <cstdint>
#include <functional>
#include <optional>

#include "HalvornStream/base/HostClock.h"
#include "HalvornStream/wire/StreamMessage.h"

namespace halvorn {

class AreaTracking {
 public:
  struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
  };
  // An area of `kind` moved, in captured pixels; none when it is gone. Runs on the tracker's queue.
  using AreaHandler = std::function<void(StreamMessage::TrackedArea kind, std::optional<Rect> rect)>;

  virtual ~AreaTracking() = default;
  virtual void setOnArea(AreaHandler handler) = 0;
  // Returns at once; an empty set stops tracking.
  virtual void setWanted(StreamMessage::TrackedArea wanted, std::uint32_t display, int nativeWidth) = 0;
  // The next round reports the front window again. Runs the forgetting on the tracker's queue
  // after `delay`.
  virtual void forgetFrontWindowAfter(HostTime delay) = 0;
  // Asks the window manager to fit the front window to its display (maximize it). Returns at
  // once.
  virtual void fitFrontWindow() = 0;
};

}  // namespace halvorn
