#pragma once
// Reads one monitor's area of the X screen: MIT-SHM GetImage into a small pool of shared
// memory segments (plain GetImage when the server cannot share memory), DAMAGE to tell
// whether the area changed, and the XFixes cursor image drawn in when asked.

#include <cstdint>
#include <memory>
#include <string>

#include "HalvornHostKit/capture/CaptureDisplays.h"

namespace halvorn {

// Pixels of one grab: 4 bytes per pixel, B G R and an undefined fourth byte.
struct GrabbedImage {
  const std::uint8_t* data = nullptr;
  int stride = 0;
  int width = 0;
  int height = 0;
};

class ScreenGrabber {
 public:
  // Throws CaptureError when the server cannot be reached, the area lies off the screen or
  // the screen's pixels are not 32-bit little-endian.
  ScreenGrabber(const std::string& displayName, const Monitor& area, bool showsCursor);
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // Reads pending events. True before the first grab, and afterwards when the area was drawn
  // on, or (while the cursor is shown) the cursor moved or changed shape.
  bool hasChanges();
  // Throws CaptureError when the server refuses (the area left the screen, the connection
  // broke). The image holds its segment until released; it may outlive the grabber.
  std::shared_ptr<const GrabbedImage> grab();

  int width() const;
  int height() const;
  bool usesSharedMemory() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halvorn
