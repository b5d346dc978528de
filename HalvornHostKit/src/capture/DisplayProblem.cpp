#include "HalvornHostKit/capture/DisplayProblem.h"

#include <cstdlib>

#include "capture/XcbConnection.h"

namespace halvorn {

namespace {
constexpr const char* logInToX11 = "log in to an X11 (Xorg) session";

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string quoted(const std::string& text) { return "\u201c" + text + "\u201d"; }
}  // namespace

DisplayEnvironment DisplayEnvironment::current(const std::string& xDisplay) {
  DisplayEnvironment environment;
  environment.display = xDisplay.empty() ? environmentValue("DISPLAY") : xDisplay;
  environment.waylandDisplay = environmentValue("WAYLAND_DISPLAY");
  environment.sessionType = environmentValue("XDG_SESSION_TYPE");
  return environment;
}

std::optional<std::string> displayProblem(const DisplayEnvironment& environment, bool xServerAnswers) {
  const bool wayland = !environment.waylandDisplay.empty() || environment.sessionType == "wayland";
  if (environment.display.empty()) {
    if (wayland) {
      return std::string(
                 "DISPLAY is not set, and this is a Wayland session, whose screen cannot be captured: ") +
             logInToX11;
    }
    return std::string("no X11 display is reachable: DISPLAY is not set");
  }
  if (!xServerAnswers) {
    const std::string refused = "the X server at " + quoted(environment.display) + " refuses the connection";
    if (wayland)
      return refused + ", and this is a Wayland session, whose screen cannot be captured: " + logInToX11;
    return "no X11 display is reachable: " + refused + " or is not running";
  }
  if (wayland) {
    return "this is a Wayland session: the X server at " + quoted(environment.display) +
           " shows only the windows of X11 programs; " + logInToX11;
  }
  return std::nullopt;
}

std::optional<std::string> currentDisplayProblem(const std::string& xDisplay) {
  const DisplayEnvironment environment = DisplayEnvironment::current(xDisplay);
  const bool answers = !environment.display.empty() && XcbConnection::open(environment.display) != nullptr;
  return displayProblem(environment, answers);
}

}  // namespace halvorn
