#pragma once
// Why no X11 display can be captured, said so that a user of a Linux desktop can act on it:
// DISPLAY unset, an X server that does not answer, or a Wayland session.

#include <optional>
#include <string>

namespace halvorn {

struct DisplayEnvironment {
  std::string display;         // the X display to open; empty: none named
  std::string waylandDisplay;  // $WAYLAND_DISPLAY
  std::string sessionType;     // $XDG_SESSION_TYPE

  // The process environment, with `xDisplay` in place of $DISPLAY when not empty.
  static DisplayEnvironment current(const std::string& xDisplay = {});
};

// The problem, given whether the X server named answers; nothing when it answers on a
// desktop that is not Wayland's.
std::optional<std::string> displayProblem(const DisplayEnvironment& environment, bool xServerAnswers);

// The problem with the process environment and a connection attempt to `xDisplay` (empty:
// $DISPLAY).
std::optional<std::string> currentDisplayProblem(const std::string& xDisplay = {});

}  // namespace halvorn
