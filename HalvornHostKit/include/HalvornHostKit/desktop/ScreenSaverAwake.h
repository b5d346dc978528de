#pragma once
// Keeps the display awake while a client streams: an inhibition of the desktop's screen saver
// (org.freedesktop.ScreenSaver on the session bus), else the X server's own screen saver
// suspended (MIT-SCREEN-SAVER). Either lasts as long as the connection that took it, so a
// crashed host never leaves the screen saver off. Called on one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "HalvornHostKit/desktop/AwakeAssertion.h"

namespace halvorn {

class ScreenSaverAwake final : public AwakeAssertion {
 public:
  enum class Way : std::uint8_t { none, inhibit, suspend };
  static constexpr const char* applicationName = "Halvorn";
  static constexpr const char* reason = "Computer in use remotely with Halvorn";

  struct Options {
    std::string busAddress;  // empty: the session bus
    std::string xDisplay;    // empty: $DISPLAY
  };
  explicit ScreenSaverAwake(Options options = {});
  ~ScreenSaverAwake() override;
  ScreenSaverAwake(const ScreenSaverAwake&) = delete;
  ScreenSaverAwake& operator=(const ScreenSaverAwake&) = delete;

  void setHeld(bool held) override;
  // How the assertion is held now; `none` when it is not.
  Way way() const { return way_; }

 private:
  struct Bus;
  struct Screen;
  bool inhibit();
  bool suspend();

  Options options_;
  Way way_ = Way::none;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Screen> screen_;
};

}  // namespace halvorn
