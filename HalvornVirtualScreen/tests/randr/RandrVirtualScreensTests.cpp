// labels: xorg
// Virtual displays on an Xorg of the test's own with the dummy driver (DUMMY0 shown, DUMMY1
// to DUMMY15 spare): made at the device's size, extended and mirrored, released, and retired
// after a run that died holding them. The saved layout's text form is checked on its own.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "HalvornHostKit/capture/ScreenCapturer.h"
#include "HalvornHostKit/desktop/SystemHostDisplays.h"
#include "HalvornVirtualScreen/randr/RandrVirtualScreens.h"
#include "HalvornVirtualScreen/randr/SavedLayout.h"
#include "randr/RandrSession.h"
#include "support/PrivateXServer.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

TEST(SavedLayout, RoundTripsAndSkipsWhatDoesNotRead) {
  SavedLayout layout;
  layout.screen = SavedLayout::Screen{1280, 720, 338, 190};
  layout.crtcs.push_back({63, 94, 0, 0, 1, {78, 79}, 0});
  layout.crtcs.push_back({64, 95, 1280, -4, 2, {80}, 200});
  EXPECT_EQ(parseSavedLayout(formatSavedLayout(layout)), layout);
  EXPECT_TRUE(parseSavedLayout("").empty());
  const auto odd = parseSavedLayout(
      "screen 0 720 1 1\nscreen 99999 720 1 1\ncrtc 1 2 3\ncrtc 0 1 0 0 1 0 5\ncrtc 7 1 40000 0 1 0\n"
      "crtc 7 1 0 0 1 0 -3\nwhat 1 2\nscreen 800 600 1 1\n");
  EXPECT_EQ(odd.screen, (SavedLayout::Screen{800, 600, 1, 1}));
  EXPECT_TRUE(odd.crtcs.empty());
}

class DummyXorg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = testing::PrivateXServer::startDummyXorg(); }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override {
    if (!server) GTEST_SKIP() << "needs root and the Xorg dummy driver";
    factory = std::make_unique<RandrVirtualScreens>(server->display());
    // Every case starts from the server's own layout.
    ASSERT_TRUE(factory->retireLeftovers());
    ASSERT_EQ(screenSize(), std::make_pair(1280, 720));
  }

  std::pair<int, int> screenSize() {
    auto session = RandrSession::open(server->display());
    return {session->screenWidth(), session->screenHeight()};
  }
  std::optional<Monitor> monitorNamed(const std::string& name) {
    for (const auto& m : XcbDisplaySource(server->display()).monitors()) {
      if (m.name == name) return m;
    }
    return std::nullopt;
  }
  RandrSession::Crtc crtcOf(const std::string& outputName) {
    auto session = RandrSession::open(server->display());
    for (const auto& output : session->outputs()) {
      if (output.name == outputName && output.crtc) return *session->crtc(output.crtc);
    }
    return {};
  }

  static inline std::unique_ptr<testing::PrivateXServer> server;
  std::unique_ptr<RandrVirtualScreens> factory;
};

TEST_F(DummyXorg, AnExtraDisplayOfTheDeviceSizeSitsRightOfThePhysicalOneUntilDropped) {
  EXPECT_TRUE(factory->isAvailable());
  auto screen = factory->make("iPad (Halvorn)", 2389, 1669, false, 60);
  ASSERT_NE(screen, nullptr);
  EXPECT_FALSE(screen->mirrored());
  EXPECT_EQ(screen->pixelWidth(), 2388);
  EXPECT_EQ(screen->pixelHeight(), 1668);
  EXPECT_TRUE(screen->restoreMirroring());
  EXPECT_EQ(screenSize(), std::make_pair(1280 + 2388, 1668));
  const auto monitor = monitorNamed("iPad (Halvorn)");
  ASSERT_TRUE(monitor.has_value());
  EXPECT_EQ(monitor->id, screen->displayID());
  EXPECT_EQ(monitor->x, 1280);
  EXPECT_EQ(monitor->width, 2388);
  EXPECT_EQ(monitor->height, 1668);
  // The capture lists it; the host knows it as its own and never picks it as the physical one.
  const auto displays = ScreenCapturer::displays(server->display());
  EXPECT_TRUE(std::any_of(displays.begin(), displays.end(), [&](const DisplayInfo& d) {
    return d.id == screen->displayID() && d.width == 2388;
  }));
  SystemHostDisplays host(server->display());
  EXPECT_TRUE(host.isVirtual(screen->displayID()));
  EXPECT_NE(host.physicalMain(0), screen->displayID());
  EXPECT_EQ(crtcOf("DUMMY0").x, 0);

  screen.reset();
  EXPECT_FALSE(monitorNamed("iPad (Halvorn)").has_value());
  EXPECT_EQ(screenSize(), std::make_pair(1280, 720));
  auto session = RandrSession::open(server->display());
  EXPECT_TRUE(std::none_of(session->modes().begin(), session->modes().end(),
                           [](const RandrSession::Mode& m) { return isVirtualScreenName(m.name); }));
  EXPECT_TRUE(session->savedLayout().empty());
}

TEST_F(DummyXorg, AMirroredDisplayIsShownOnThePhysicalOutputUntilRestored) {
  const auto before = crtcOf("DUMMY0");
  auto screen = factory->make("iPhone (Halvorn)", 1179, 2556, true, 60);
  ASSERT_NE(screen, nullptr);
  EXPECT_TRUE(screen->mirrored());
  EXPECT_EQ(screen->pixelWidth(), 1178);
  const auto mirroring = crtcOf("DUMMY0");
  const auto monitor = monitorNamed("iPhone (Halvorn)");
  ASSERT_TRUE(monitor.has_value());
  // The physical output shows the new area, at its size.
  EXPECT_EQ(mirroring.x, monitor->x);
  EXPECT_EQ(mirroring.y, monitor->y);
  EXPECT_EQ(mirroring.width, 1178);
  EXPECT_EQ(mirroring.height, 2556);
  EXPECT_FALSE(RandrSession::open(server->display())->savedLayout().crtcs.empty());

  EXPECT_TRUE(screen->restoreMirroring());
  EXPECT_TRUE(screen->restoreMirroring());
  const auto after = crtcOf("DUMMY0");
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(after.width, 1280);
  screen.reset();
  EXPECT_EQ(screenSize(), std::make_pair(1280, 720));
}

TEST_F(DummyXorg, SizesAreEvenAndAtLeastTheSmallestDisplay) {
  EXPECT_EQ(factory->make("iPad (Halvorn)", 639, 900, false, 60), nullptr);
  EXPECT_EQ(factory->make("iPad (Halvorn)", 1000, 479, false, 60), nullptr);
  EXPECT_EQ(screenSize(), std::make_pair(1280, 720));
  // Capped where the screen cannot grow further.
  const int largest = RandrSession::open(server->display())->sizeRange()->maxWidth;
  auto wide = factory->make("iPad (Halvorn)", 40001, 1000, false, 30);
  ASSERT_NE(wide, nullptr);
  EXPECT_LE(1280 + wide->pixelWidth(), largest);
  EXPECT_GE(1280 + wide->pixelWidth(), largest - 1);
  EXPECT_EQ(wide->pixelWidth() % 2, 0);
}

TEST_F(DummyXorg, ARunThatDiedHoldingDisplaysIsRepairedAtTheNextStart) {
  const auto before = crtcOf("DUMMY0");
  const pid_t child = ::fork();
  if (child == 0) {
    RandrVirtualScreens screens(server->display());
    auto extra = screens.make("iPad (Halvorn)", 2000, 1500, false, 60);
    auto mirrored = screens.make("iPhone (Halvorn)", 1000, 800, true, 60);
    // Ends without running a destructor, as a crash or a kill would.
    ::_exit(extra && mirrored ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(screenSize(), std::make_pair(1280, 720));
  EXPECT_NE(crtcOf("DUMMY0").x, before.x);

  EXPECT_TRUE(factory->retireLeftovers());
  EXPECT_EQ(screenSize(), std::make_pair(1280, 720));
  EXPECT_FALSE(monitorNamed("iPad (Halvorn)").has_value());
  EXPECT_FALSE(monitorNamed("iPhone (Halvorn)").has_value());
  const auto after = crtcOf("DUMMY0");
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.mode, before.mode);
  EXPECT_EQ(ScreenCapturer::displays(server->display()).size(), 1u);
}

TEST(RandrVirtualScreensXvfb, AScreenThatCannotGrowHasNoVirtualDisplays) {
  auto server = testing::PrivateXServer::start(800, 600);
  ASSERT_NE(server, nullptr);
  RandrVirtualScreens factory(server->display());
  EXPECT_FALSE(factory.isAvailable());
  EXPECT_EQ(factory.make("iPad (Halvorn)", 1024, 768, false, 60), nullptr);
}

}  // namespace
}  // namespace halvorn
