#pragma once
// Watches the pointer's position and shape on the main thread while the client draws the
// cursor itself.

#include <cstdint>
#include <functional>

#include "HalvornStream/base/Bytes.h"

namespace halvorn {

class CursorMonitoring {
 public:
  // A cursor image seen for the first time: its id (odd, from its pixels and hot spot), the
  // hot spot in pixels and the image as PNG.
  struct Shape {
    std::uint32_t id = 0;
    std::uint16_t hotX = 0;
    std::uint16_t hotY = 0;
    Bytes png;
    bool operator==(const Shape&) const = default;
  };

  virtual ~CursorMonitoring() = default;
  // Starts watching `display`, whose capture is `pixelWidth` wide; again while running, it only
  // updates both and checks the shape afresh. Main thread.
  virtual void start(std::uint32_t display, int pixelWidth) = 0;
  // Stops watching; known shapes stay known. Main thread.
  virtual void stop() = 0;

  // Set by the owner before `start`; both run on the main thread.
  std::function<void(const Shape& shape)> onShape;
  // Every tick once a shape is known: the current shape, the position in captured pixels of
  // the display, and whether the pointer lies on that display.
  std::function<void(std::uint32_t id, std::uint16_t x, std::uint16_t y, bool inside)> onUpdate;
};

}  // namespace halvorn
