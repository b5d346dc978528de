#include <gtest/gtest.h>

#include "HalvornHostKit/capture/CaptureDisplays.h"

namespace halvorn {
namespace {

// Monitors that change after a number of looks, with a sleep that only counts.
class ScriptedDisplays final : public DisplaySource {
 public:
  std::vector<Monitor> before;
  std::vector<Monitor> after;
  int changeAtLook = 0;  // 0: `after` never comes
  int looks = 0;
  std::vector<Monitor> monitors() override {
    ++looks;
    return changeAtLook > 0 && looks >= changeAtLook ? after : before;
  }
};

const Monitor builtIn{10, "built-in", 0, 0, 1920, 1080, false};
const Monitor external{20, "external", 1920, 0, 2560, 1440, true};
const Monitor late{30, "late", 0, 1080, 1280, 800, false};

struct WaitRun {
  Monitor chosen;
  int sleeps = 0;
  HostTime slept = 0;
};

WaitRun run(ScriptedDisplays& source, std::optional<std::uint32_t> wanted) {
  WaitRun result;
  result.chosen = waitForDisplay(source, wanted, [&](HostTime t) {
    ++result.sleeps;
    result.slept += t;
  });
  return result;
}

TEST(DisplayWait, TakesAPresentDisplayWithoutSleeping) {
  ScriptedDisplays source;
  source.before = {builtIn, external};
  EXPECT_EQ(run(source, 10).chosen.id, 10u);
  const auto main = run(source, std::nullopt);
  EXPECT_EQ(main.chosen.id, 20u);  // the primary one
  EXPECT_EQ(main.sleeps, 0);
}

TEST(DisplayWait, FindsADisplayThatAppearsWithinTheWait) {
  ScriptedDisplays source;
  source.before = {builtIn};
  source.after = {builtIn, late};
  source.changeAtLook = 11;  // after one second of waiting
  const auto result = run(source, 30);
  EXPECT_EQ(result.chosen.id, 30u);
  EXPECT_EQ(result.chosen.height, 800);
  EXPECT_EQ(result.sleeps, 10);
  EXPECT_EQ(result.slept, millisecondsToHostTime(1000));
}

TEST(DisplayWait, FallsBackToTheFirstDisplayAfterThirtyWaits) {
  ScriptedDisplays source;
  source.before = {builtIn, external};
  const auto result = run(source, 99);
  EXPECT_EQ(result.chosen.id, 10u);
  EXPECT_EQ(result.sleeps, displayWaitPasses);
  EXPECT_EQ(result.slept, millisecondsToHostTime(3000));
}

TEST(DisplayWait, ADisplayAppearingOnTheLastLookStillCounts) {
  ScriptedDisplays source;
  source.before = {builtIn};
  source.after = {late};
  source.changeAtLook = displayWaitPasses + 1;
  EXPECT_EQ(run(source, 30).chosen.id, 30u);
}

TEST(DisplayWait, NoDisplayAtAllThrows) {
  ScriptedDisplays source;
  try {
    run(source, std::nullopt);
    FAIL() << "no error";
  } catch (const CaptureError& error) {
    EXPECT_STREQ(error.what(), "No display to capture");
    EXPECT_STREQ(error.domain(), "ScreenCapturer");
    EXPECT_EQ(error.code(), 1);
  }
  EXPECT_EQ(source.looks, displayWaitPasses + 1);
}

TEST(DisplayWait, MainDisplayIsPrimaryElseFirst) {
  EXPECT_EQ(mainMonitor({builtIn, external})->id, 20u);
  EXPECT_EQ(mainMonitor({builtIn, late})->id, 10u);
  EXPECT_EQ(mainMonitor({}), std::nullopt);
}

}  // namespace
}  // namespace halvorn
