#pragma once
// What the session lets this process do, found by trying: the screen can be read (MIT-SHM, or
// a GetImage of one pixel), and input can be posted (the XTEST extension is there). On a
// Wayland session without an X server both are false.

#include <string>

namespace halvorn {

struct DesktopPermissions {
  bool screenReadable = false;
  bool inputPostable = false;

  // An empty display name means $DISPLAY.
  static DesktopPermissions check(const std::string& displayName = {});
};

}  // namespace halvorn
