// labels: x11
// The choice of a physical display over display lists, and the RandR lookup on an X server
// of the test's own.

#include <gtest/gtest.h>

#include <cstdlib>

#include "HalvornHostKit/capture/ScreenCapturer.h"
#include "HalvornHostKit/desktop/DisplayLookup.h"
#include "HalvornHostKit/desktop/SystemHostDisplays.h"
#include "support/PrivateXServer.h"

namespace halvorn {
namespace {

DisplayEntry display(std::uint32_t id, std::string name, std::vector<std::string> outputs,
                     bool primary = false) {
  return {id, std::move(name), 0, 0, 1920, 1080, primary, std::move(outputs)};
}

TEST(DisplayLookup, PhysicalMainPrefersTheBuiltInPanelAndSkipsOurOwnAndTheExcluded) {
  struct Case {
    const char* what;
    std::vector<DisplayEntry> displays;
    std::uint32_t excluding;
    std::uint32_t expected;
  };
  const auto ours = display(9, "iPad (Halvorn)", {"DUMMY3"});
  const Case cases[] = {
      {"a built-in panel among two monitors",
       {display(1, "HDMI-1", {"HDMI-1"}, true), display(2, "eDP-1", {"eDP-1"}), display(3, "DP-2", {"DP-2"})},
       0,
       2},
      {"no built-in: the first", {display(1, "HDMI-1", {"HDMI-1"}), display(3, "DP-2", {"DP-2"})}, 0, 1},
      {"the excluded one is skipped", {display(1, "HDMI-1", {"HDMI-1"}), display(3, "DP-2", {"DP-2"})}, 1, 3},
      {"ours are skipped", {ours, display(3, "LVDS1", {"LVDS1"})}, 0, 3},
      {"only ours and the excluded: the main display", {ours, display(4, "DUMMY0", {"DUMMY0"}, true)}, 4, 4},
      {"an own output under another monitor name is ours",
       {display(5, "X", {"tablet (Halvorn)"}), ours},
       0,
       5},
      {"nothing at all", {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(choosePhysicalMain(c.displays, c.excluding), c.expected);
  }
}

TEST(DisplayLookup, OwnDisplaysAreKnownByTheirName) {
  EXPECT_TRUE(isOwnVirtualDisplay(display(1, "iPad (Halvorn)", {})));
  EXPECT_FALSE(isOwnVirtualDisplay(display(1, "Halvorn", {"HDMI-1"})));
  EXPECT_TRUE(isBuiltInOutput("eDP-1"));
  EXPECT_FALSE(isBuiltInOutput("HDMI-1"));
}

TEST(DisplayLookup, ReadsTheMonitorsOfARealServerWithTheirOutputs) {
  auto server = testing::PrivateXServer::start(1024, 768);
  ASSERT_NE(server, nullptr);
  const auto displays = readDisplays(server->display());
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].width, 1024);
  EXPECT_EQ(displays[0].height, 768);
  ASSERT_EQ(displays[0].outputs.size(), 1u);
  // The same ids as the capture's list, so that selections match.
  const auto captured = ScreenCapturer::displays(server->display());
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].id, displays[0].id);

  SystemHostDisplays host(server->display());
  EXPECT_EQ(host.physicalMain(0), displays[0].id);
  EXPECT_FALSE(host.isVirtual(displays[0].id));
  EXPECT_EQ(host.currentMode(displays[0].id), (HostDisplays::Mode{1024, 768}));
  EXPECT_EQ(host.currentMode(displays[0].id + 12345), std::nullopt);
  EXPECT_TRUE(readDisplays(":269.7").empty());
}

}  // namespace
}  // namespace halvorn
