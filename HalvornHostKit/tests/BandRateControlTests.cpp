#include <gtest/gtest.h>

#include <cmath>

#include "HalvornHostKit/BandRateControl.h"

namespace halvorn {
namespace {

// A coder whose frames halve in size every six quantizer steps.
std::size_t modelFrame(int qp, double bytesAtQp30, bool keyframe) {
  const double size = bytesAtQp30 * std::pow(2.0, (30.0 - qp) / 6.0);
  return static_cast<std::size_t>(keyframe ? size * 6 : size);
}

double averageBytesPerSecond(BandRateControl& control, double complexity, int frames, int fps) {
  double total = 0;
  for (int i = 0; i < frames; ++i) {
    const bool keyframe = i % 120 == 0;
    const auto bytes = modelFrame(control.nextQp(keyframe), complexity, keyframe);
    control.frameCoded(bytes, keyframe);
    total += static_cast<double>(bytes);
  }
  return total * fps / frames;
}

struct ControlCase {
  std::int64_t kbps;
  double complexity;  // bytes a frame takes at quantizer 30
};

class BandRateControlTest : public testing::TestWithParam<ControlCase> {};

TEST_P(BandRateControlTest, SettlesOnTheAverageRateAndFollowsChanges) {
  const auto& c = GetParam();
  BandRateControl control(bandRate(c.kbps, 1), 60, 1920 * 270);
  averageBytesPerSecond(control, c.complexity, 60, 60);
  const double target = static_cast<double>(c.kbps) * 125;
  EXPECT_NEAR(averageBytesPerSecond(control, c.complexity, 240, 60), target, target * 0.1);
  control.setRate(bandRate(c.kbps / 4, 1), 60);
  averageBytesPerSecond(control, c.complexity, 30, 60);
  EXPECT_NEAR(averageBytesPerSecond(control, c.complexity, 240, 60), target / 4, target / 4 * 0.1);
  control.setRate(bandRate(c.kbps / 4, 1), 30);  // same rate, half the frames: twice the bytes each
  averageBytesPerSecond(control, c.complexity, 30, 30);
  EXPECT_NEAR(averageBytesPerSecond(control, c.complexity, 240, 30), target / 4, target / 4 * 0.1);
}

INSTANTIATE_TEST_SUITE_P(Rates, BandRateControlTest,
                         testing::Values(ControlCase{4000, 5000}, ControlCase{2000, 10000},
                                         ControlCase{20000, 20000}));

TEST(BandRateControl, KeepsTheQuantizerInRange) {
  BandRateControl control(bandRate(100000, 1), 60, 64 * 64);
  for (int i = 0; i < 100; ++i) control.frameCoded(1, false);  // a still screen
  EXPECT_EQ(control.nextQp(false), BandRateControl::minQp);
  // Banked savings are capped at one frame: the first busy frame is not allowed a burst.
  control.frameCoded(10'000'000, false);
  for (int i = 0; i < 100; ++i) control.frameCoded(10'000'000, false);
  EXPECT_EQ(control.nextQp(false), BandRateControl::maxQp);
  EXPECT_EQ(control.nextQp(true), BandRateControl::maxQp);
}

}  // namespace
}  // namespace halvorn
