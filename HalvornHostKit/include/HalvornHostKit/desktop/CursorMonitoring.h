#pragma once
// Watches the pointer's position and shape on the main thread while the client draws the
// cursor itself.

#include <cstdint>

namespace halvorn {

class CursorMonitoring {
 public:
  virtual ~CursorMonitoring() = default;
  // Starts watching `display`, whose capture is `pixelWidth` wide; again while running, it only
  // updates both. Main thread.
  virtual void start(std::uint32_t display, int pixelWidth) = 0;
  // Stops watching; known shapes stay known. Main thread.
  virtual void stop() = 0;
};

}  // namespace halvorn
