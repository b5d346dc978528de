#pragma once
// The displays that can be captured (RandR monitors on X11) and the wait for a wanted one.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "HalvornStream/base/HostClock.h"

namespace halvorn {

// A display-list entry: id, name and size in pixels.
struct DisplayInfo {
  std::uint32_t id = 0;
  std::string name;
  int width = 0;
  int height = 0;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

// One capturable area of the X screen. The id is the monitor's name atom, which stays the
// same for as long as the X server runs.
struct Monitor {
  std::uint32_t id = 0;
  std::string name;  // empty when the server gave none
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool primary = false;
};

// What the capture's start and the host's display list throw, with a domain and a code as
// the host server logs them.
class CaptureError : public std::runtime_error {
 public:
  static constexpr int noDisplayCode = 1;
  static constexpr int streamCode = 2;
  CaptureError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  const char* domain() const { return "ScreenCapturer"; }
  int code() const { return code_; }

 private:
  int code_;
};

class DisplaySource {
 public:
  virtual ~DisplaySource() = default;
  // The current monitors; empty when they cannot be read.
  virtual std::vector<Monitor> monitors() = 0;
};

// Reads the RandR 1.5 monitors of an X display (an empty name means $DISPLAY), over a
// connection of its own made on each call.
class XcbDisplaySource final : public DisplaySource {
 public:
  explicit XcbDisplaySource(std::string displayName = {}) : displayName_(std::move(displayName)) {}
  std::vector<Monitor> monitors() override;

 private:
  std::string displayName_;
};

// The monitors as list entries, in order; an unnamed one is called "Display".
std::vector<DisplayInfo> displayList(const std::vector<Monitor>& monitors);

// The primary monitor, else the first; none for an empty list.
std::optional<Monitor> mainMonitor(const std::vector<Monitor>& monitors);

constexpr int displayWaitPasses = 30;
constexpr HostTime displayWaitInterval = millisecondsToHostTime(100);

// Looks for `wanted` (the main monitor when absent) up to `displayWaitPasses` times, sleeping
// `displayWaitInterval` through `sleep` between looks while it is missing; then takes it, else
// the first monitor. Throws CaptureError "No display to capture" when there is none at all.
Monitor waitForDisplay(DisplaySource& source, std::optional<std::uint32_t> wanted,
                       const std::function<void(HostTime)>& sleep);

}  // namespace halvorn
