#pragma once
// Virtual displays on RandR. A display is a mode of the device's size on a spare output (the
// dummy driver's DUMMYn, a driver's VIRTUALn) placed right of the shown displays, or, without
// one, a monitor declared over the grown screen; either way a monitor named as ours, so that
// the capture and the display lookup know it. A mirrored display has the physical display's
// CRTC show the new area, scaled by a CRTC transform (or at the new mode where the driver
// has no transforms). What is changed is saved on the root window first, so that a crashed
// run is repaired by `retireLeftovers` at the next start.

#include <memory>
#include <string>

#include "HalvornHostKit/desktop/VirtualScreenFactory.h"

namespace halvorn {

class RandrVirtualScreens final : public VirtualScreenFactory {
 public:
  static constexpr int minimumWidth = 640;
  static constexpr int minimumHeight = 480;

  // An empty X display name means $DISPLAY.
  explicit RandrVirtualScreens(std::string xDisplay = {}) : xDisplay_(std::move(xDisplay)) {}

  // The server can grow its screen by at least the smallest display.
  bool isAvailable() const override;
  std::shared_ptr<VirtualScreenHandle> make(const std::string& name, int pixelWidth, int pixelHeight,
                                            bool mirrored, double refreshRate) override;
  bool retireLeftovers() override;

 private:
  std::string xDisplay_;
};

}  // namespace halvorn
