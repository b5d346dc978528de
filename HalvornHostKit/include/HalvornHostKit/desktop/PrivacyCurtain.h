#pragma once
// Hides the computer's screens while the device asks for privacy. An X11 grab cannot leave a
// window out, so a black window would blank the stream too: instead every physical output's
// CRTC gamma goes to zero, which darkens the monitors but not the frame buffer the capture
// reads. The lock symbol and its texts cannot be shown for the same reason.
//
// The ramps are written to `stateFile` before any output is darkened, so that a start after a
// crash gives them back (`restoreAfterCrash`). The application's own virtual outputs (named
// by `virtualOutputPrefix`) are left alone unless they mirror another output.

#include <xcb/xcb.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

class PrivacyCurtain {
 public:
  static constexpr std::string_view virtualOutputPrefix = "HALVORN-";

  struct Ramp {
    std::uint32_t crtc = 0;
    std::vector<std::uint16_t> red, green, blue;
    bool operator==(const Ramp&) const = default;
  };
  static std::string encode(const std::vector<Ramp>& ramps);
  static std::optional<std::vector<Ramp>> decode(std::string_view text);

  // An empty display name means $DISPLAY.
  PrivacyCurtain(std::string displayName, std::filesystem::path stateFile);
  ~PrivacyCurtain();
  PrivacyCurtain(const PrivacyCurtain&) = delete;
  PrivacyCurtain& operator=(const PrivacyCurtain&) = delete;

  void setActive(bool on);
  bool isActive() const { return active_; }
  // Darkens the outputs there are now (after a change of the screen configuration); nothing
  // while the curtain is down.
  void coverScreens();
  // Gives back ramps left in the state file by a process that ended while curtained.
  void restoreAfterCrash();

  // The gamma ramps of the CRTCs that drive physical outputs now (for tests and the state).
  std::vector<Ramp> currentRamps() const;

 private:
  bool connect();
  std::vector<std::uint32_t> coveredCrtcs() const;
  void apply(const std::vector<Ramp>& ramps) const;
  bool saveState() const;

  std::string displayName_;
  std::filesystem::path stateFile_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  bool active_ = false;
  // The ramps as they were before blanking, by CRTC.
  std::vector<Ramp> saved_;
};

}  // namespace halvorn
