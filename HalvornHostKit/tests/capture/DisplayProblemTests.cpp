// Why a Linux desktop cannot be captured, as the host tells its user.

#include <gtest/gtest.h>

#include <string>

#include "HalvornHostKit/capture/DisplayProblem.h"
#include "HalvornHostKit/capture/ScreenCapturer.h"

namespace halvorn {
namespace {

struct ProblemCase {
  const char* name;
  DisplayEnvironment environment;
  bool answers;
  std::optional<std::string> problem;
};

TEST(DisplayProblem, NamesWhatIsWrongOnThisDesktop) {
  const std::string logIn = "log in to an X11 (Xorg) session";
  const ProblemCase cases[] = {
      {"X11 desktop", {":0", "", "x11"}, true, std::nullopt},
      {"no DISPLAY", {"", "", "tty"}, false, "no X11 display is reachable: DISPLAY is not set"},
      {"no DISPLAY on Wayland",
       {"", "wayland-0", "wayland"},
       false,
       "DISPLAY is not set, and this is a Wayland session, whose screen cannot be captured: " + logIn},
      {"a server that does not answer",
       {":5", "", ""},
       false,
       "no X11 display is reachable: the X server at \u201c:5\u201d refuses the connection or is not "
       "running"},
      {"Wayland without XWayland",
       {":1", "", "wayland"},
       false,
       "the X server at \u201c:1\u201d refuses the connection, and this is a Wayland session, whose screen "
       "cannot "
       "be captured: " +
           logIn},
      {"XWayland",
       {":0", "wayland-0", ""},
       true,
       "this is a Wayland session: the X server at \u201c:0\u201d shows only the windows of X11 programs; " +
           logIn},
  };
  for (const auto& c : cases) EXPECT_EQ(displayProblem(c.environment, c.answers), c.problem) << c.name;
}

TEST(DisplayProblem, AFailedCaptureStartSaysWhy) {
  ScreenCapturer::Options options;
  options.xDisplay = ":209";  // no X server there
  options.capturesAudio = false;
  options.sleep = [](HostTime) {};
  auto capturer = ScreenCapturer::make(std::move(options));
  try {
    capturer->start(std::nullopt, false, false, 30);
    FAIL() << "a capture without an X server started";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.code(), CaptureError::noDisplayCode);
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with("No display to capture (")) << text;
    EXPECT_NE(text.find("the X server at \u201c:209\u201d refuses the connection"), std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace halvorn
