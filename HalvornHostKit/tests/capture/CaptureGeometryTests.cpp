#include <gtest/gtest.h>

#include "HalvornHostKit/capture/CaptureGeometry.h"
#include "HalvornHostKit/capture/FramePacing.h"

namespace halvorn {

void PrintTo(const PixelSize& size, std::ostream* out) { *out << size.width << "x" << size.height; }

namespace {

TEST(ScaledSize, IsEvenAtLeastTwoAndRoundsHalvesAway) {
  struct Case {
    int width, height;
    double scale;
    PixelSize expected;
  };
  const Case cases[] = {
      {2560, 1600, 0.75, {1920, 1200}},
      {1, 1, 0.5, {2, 2}},
      {1366, 768, 0.5, {684, 384}},  // 341.5 rounds up to 342
      {1920, 1080, 1.0, {1920, 1080}},
      {1921, 1081, 1.0, {1922, 1082}},
      {3024, 1964, 0.3333, {1008, 654}},
      {0, 0, 1.0, {2, 2}},
      {100, 100, 1e12, {2147483646, 2147483646}},  // clamped, not overflowed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scaledSize(c.width, c.height, c.scale), c.expected)
        << c.width << "x" << c.height << " @ " << c.scale;
  }
}

TEST(DemoVideoName, GivesAspectAndSourceSize) {
  struct Case {
    const char* stem;
    double aspect;
    PixelSize size;
  };
  const Case cases[] = {
      {"2732x2048", 2732.0 / 2048.0, {2732, 2048}},
      {"1920x1080", 1920.0 / 1080.0, {1920, 1080}},
      {"1921x1081", 1921.0 / 1081.0, {1920, 1080}},  // sizes round down to even
      {"demo", 1.0, {1920, 1080}},
      {"x640xx480x", 640.0 / 480.0, {640, 480}},  // empty pieces dropped
      {"1.5x1", 1.5, {0, 0}},                     // a decimal counts for the aspect only...
      {"1.5x7", 1.5 / 7.0, {6, 6}},               // ...and the one integer is first and last
      {"800x600x3", 1.0, {800, 2}},               // three numbers: no aspect
      {"screen-1280x720", 1.0, {720, 720}},       // "screen-1280" is no number
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(demoVideoAspect(c.stem), c.aspect) << c.stem;
    EXPECT_EQ(demoVideoSourceSize(c.stem), c.size) << c.stem;
  }
}

TEST(DemoVideoChoice, PicksClosestAspectAndEarlierOnTie) {
  const std::vector<std::filesystem::path> videos{"/v/2732x2048.mov", "/v/1920x1080.mp4"};
  EXPECT_EQ(chooseDemoVideo(videos, {2388, 1668}), 0u);
  EXPECT_EQ(chooseDemoVideo(videos, {0, 0}), 1u);  // no client screen: 1.6
  EXPECT_EQ(chooseDemoVideo({"/v/a.mp4", "/v/b.mp4"}, {1000, 1000}), 0u);
  EXPECT_EQ(chooseDemoVideo({"/v/0x0.mp4", "/v/4x3.mp4"}, {4, 3}), 1u);  // 0/0 never wins
  EXPECT_EQ(chooseDemoVideo({}, {1, 1}), std::nullopt);
}

TEST(FramePacing, IntervalsAndDeadlinesStayOnTheGrid) {
  EXPECT_EQ(frameInterval(60), 16'666'666u);
  EXPECT_EQ(frameInterval(1), nanosecondsPerSecond);
  EXPECT_THROW(frameInterval(0), std::invalid_argument);
  EXPECT_THROW(frameInterval(-30), std::invalid_argument);
  struct Case {
    HostTime previous, interval, now, expected;
  };
  const Case cases[] = {
      {1000, 100, 1010, 1100},  // on time
      {1000, 100, 1099, 1100},
      {1000, 100, 1100, 1200},  // due right now: the next one, not a tick of zero delay
      {1000, 100, 1250, 1300},  // late: missed ticks are skipped, the grid is kept
      {1000, 100, 5001, 5100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextFrameDeadline(c.previous, c.interval, c.now), c.expected) << c.now;
  }
}

TEST(FramePacing, TheScreenIsLookedAtAfterItsOwnChanges) {
  const HostTime at60 = frameInterval(60);
  const HostTime second = nanosecondsPerSecond;
  const HostTime t = 50 * second;  // when the look began
  struct Case {
    const char* what;
    bool changed;
    HostTime changedAt;
    HostTime interval;
    HostTime next;
  };
  const Case cases[] = {
      {"a change: one frame later, never sooner", true, t, at60, t + at60},
      {"nothing just after a change: a quarter frame later", false, t - at60, at60, t + at60 / 4},
      {"still nothing, within two frames of it", false, t - 2 * at60 + 1, at60, t + at60 / 4},
      {"changes now and then: at the frame rate", false, t - 2 * at60, at60, t + at60},
      {"changed in the last second", false, t - second + 1, at60, t + at60},
      {"still for a second: twenty times a second", false, t - second, at60, t + millisecondsToHostTime(50)},
      {"still for long", false, 0, at60, t + millisecondsToHostTime(50)},
      {"a rate already slower than that keeps it", false, 0, frameInterval(10), t + frameInterval(10)},
      {"a change at a slow rate", true, t, frameInterval(10), t + frameInterval(10)},
      {"a change found after the look began", false, t + 1, at60, t + at60 / 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextScreenLook(t, c.changed, c.changedAt, c.interval), c.next) << c.what;
  }
}

}  // namespace
}  // namespace halvorn
