#pragma once
// Virtual displays made for the client: whether they exist on this system, and making one.
// Both run on the main thread; the host server hops there.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace halvorn {

// Ends the name of every virtual display this host makes; a display whose name ends so is
// ours, also one left behind by an earlier run.
inline constexpr std::string_view virtualScreenMarker = " (Halvorn)";
inline bool isVirtualScreenName(std::string_view name) { return name.ends_with(virtualScreenMarker); }

// One virtual display made for the client. Handles are compared by identity.
class VirtualScreenHandle {
 public:
  virtual ~VirtualScreenHandle() = default;
  // True when the physical display mirrors this one; false for an extra display.
  virtual bool mirrored() const = 0;
  virtual int pixelWidth() const = 0;
  virtual int pixelHeight() const = 0;
  virtual std::uint32_t displayID() const = 0;
  // Puts the physical display's mirroring back; true when done or when there was nothing to
  // undo. May be called again after false.
  virtual bool restoreMirroring() = 0;
};

class VirtualScreenFactory {
 public:
  virtual ~VirtualScreenFactory() = default;
  virtual bool isAvailable() const = 0;
  // None when the display cannot be made.
  virtual std::shared_ptr<VirtualScreenHandle> make(const std::string& name, int pixelWidth, int pixelHeight,
                                                    bool mirrored, double refreshRate) = 0;
  // Removes the displays an earlier run left behind (a crash, a kill) and puts back the
  // outputs and screen size it changed; true when nothing is left to repair.
  virtual bool retireLeftovers() = 0;
};

}  // namespace halvorn
