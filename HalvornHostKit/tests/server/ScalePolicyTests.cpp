#include <gtest/gtest.h>

#include "HalvornHostKit/server/ScalePolicy.h"
#include "HalvornHostKit/server/StatisticsWindow.h"

namespace halvorn {
namespace {

constexpr HostTime ms = 1'000'000ULL;
constexpr double nativePixels = 2560.0 * 1600.0;

double bpp(double kbps) { return kbps * 1000 / nativePixels; }

TEST(ScalePolicy, LevelsOfScales) {
  const std::pair<double, int> cases[] = {{1.0, 0},   {0.8, 1}, {0.875, 0}, {0.75, 1},
                                          {0.625, 1}, {0.6, 2}, {0.5, 2},   {0.1, 2}};
  for (auto [scale, expected] : cases) EXPECT_EQ(ScalePolicy::level(scale), expected) << scale;
}

TEST(ScalePolicy, AWishMustPersistTwoSecondsDownAndFourUp) {
  using ScalePolicy::decide;
  std::optional<ScalePolicy::Candidate> candidate;
  HostTime now = 10'000 * ms;
  // 3000 kbit/s on 2560x1600 is 0.73 bits per pixel: half scale after 2 s.
  EXPECT_FALSE(decide(0, bpp(3000), now, candidate));
  EXPECT_FALSE(decide(0, bpp(3000), now + 1999 * ms, candidate));
  EXPECT_EQ(decide(0, bpp(3000), now + 2000 * ms, candidate), 2);
  EXPECT_FALSE(candidate);

  // 8000 kbit/s (1.95) between the thresholds: 0.75 stays.
  EXPECT_FALSE(decide(1, bpp(8000), now, candidate));
  EXPECT_FALSE(candidate);
  // 9000 kbit/s (2.20): full scale, only after 4 s.
  EXPECT_FALSE(decide(1, bpp(9000), now, candidate));
  EXPECT_FALSE(decide(1, bpp(9000), now + 3999 * ms, candidate));
  EXPECT_EQ(decide(1, bpp(9000), now + 4000 * ms, candidate), 0);

  // A dip of 1.9 s that recovers changes nothing and clears the wish.
  EXPECT_FALSE(decide(0, bpp(3000), now, candidate));
  EXPECT_FALSE(decide(0, bpp(3000), now + 1900 * ms, candidate));
  EXPECT_FALSE(decide(0, bpp(12000), now + 1950 * ms, candidate));
  EXPECT_FALSE(candidate);
  EXPECT_FALSE(decide(0, bpp(3000), now + 2100 * ms, candidate));  // starts again
  EXPECT_EQ(decide(1, bpp(5000), now, candidate), std::nullopt);   // 1.22: level 1 is right
}

TEST(StatisticsWindow, MediansTakeTheUpperMiddle) {
  EXPECT_EQ(medianMilliseconds({0.010, 0.030, 0.020, 0.040}), 30.0);
  EXPECT_EQ(medianMilliseconds({0.005}), 5.0);
  EXPECT_FALSE(medianMilliseconds({}));
  StatisticsWindow window;
  window.addLost(4'000'000'000u);
  window.addLost(1'000'000'000u);
  EXPECT_EQ(window.lost, 4'294'967'295u);
  for (int i = 0; i < 1500; ++i) StatisticsWindow::addDelay(window.pacingDelays, 0.001);
  EXPECT_EQ(window.pacingDelays.size(), StatisticsWindow::largestDelayCount);
  window.restart(42);
  EXPECT_EQ(window.start, 42u);
  EXPECT_EQ(window.lost, 0u);
  EXPECT_TRUE(window.pacingDelays.empty());
}

}  // namespace
}  // namespace halvorn
