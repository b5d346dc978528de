#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "HalvornHostKit/encode/BandRateControl.h"

namespace halvorn {
namespace {

// A coder whose frames halve in size every six quantizer steps.
std::size_t modelFrame(int qp, double bytesAtQp30, bool keyframe) {
  const double size = bytesAtQp30 * std::pow(2.0, (30.0 - qp) / 6.0);
  return static_cast<std::size_t>(keyframe ? size * 6 : size);
}

// Codes `frames` pictures arriving `fps` times a second; `timed` passes their spacing.
double averageBytesPerSecond(BandRateControl& control, double complexity, int frames, int fps,
                             bool timed = false) {
  double total = 0;
  for (int i = 0; i < frames; ++i) {
    const bool keyframe = i % 120 == 0;
    const auto bytes = modelFrame(control.nextQp(keyframe), complexity, keyframe);
    control.frameCoded(bytes, keyframe, timed ? std::optional<double>(1.0 / fps) : std::nullopt);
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

TEST_P(BandRateControlTest, HoldsTheRateWhenPicturesComeMoreRarelyThanExpected) {
  const auto& c = GetParam();
  const double target = static_cast<double>(c.kbps) * 125;
  for (const int fps : {30, 15}) {
    BandRateControl control(bandRate(c.kbps, 1), 60, 1920 * 270);
    averageBytesPerSecond(control, c.complexity, 60, fps, true);
    EXPECT_NEAR(averageBytesPerSecond(control, c.complexity, 240, fps, true), target, target * 0.1) << fps;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, BandRateControlTest,
                         testing::Values(ControlCase{4000, 5000}, ControlCase{2000, 10000},
                                         ControlCase{20000, 20000}));

// A busy screen that stops and starts: spells of flat pictures and of detailed ones. The
// detailed ones cost eight times the average rate at quantizer 30, so the coarsest quantizer
// can still hold them to it.
struct SpellCase {
  std::int64_t kbps;
  int flatFrames;
  int detailedFrames;
};

class BandRateCeilingTest : public testing::TestWithParam<SpellCase> {};

TEST_P(BandRateCeilingTest, NoOneSecondCarriesMoreThanTheCeiling) {
  const auto& c = GetParam();
  constexpr int fps = 60;
  const BandRate rate = bandRate(c.kbps, 1);
  const double average = static_cast<double>(c.kbps) * 125;
  const double flat = average / fps / 20;  // bytes at quantizer 30
  const double detailed = average / fps * 8;
  BandRateControl control(rate, fps, 1920 * 270);
  std::vector<double> sizes;
  std::vector<double> detailedSpells;  // bytes of each detailed spell
  for (int cycle = 0; cycle < 8; ++cycle) {
    detailedSpells.push_back(0);
    for (int i = 0; i < c.flatFrames + c.detailedFrames; ++i) {
      const bool busy = i >= c.flatFrames;
      const bool keyframe = cycle == 0 && i == 0;
      const auto bytes = modelFrame(control.nextQp(keyframe, 1.0 / fps), busy ? detailed : flat, keyframe);
      control.frameCoded(bytes, keyframe, 1.0 / fps);
      sizes.push_back(static_cast<double>(bytes));
      if (busy) detailedSpells.back() += static_cast<double>(bytes);
    }
  }
  // The first detailed picture has no detail before it to be judged by: the seconds that
  // count begin after it.
  const std::size_t from = static_cast<std::size_t>(c.flatFrames) + 1;
  double window = 0;
  double busiest = 0;
  for (std::size_t i = from; i < sizes.size(); ++i) {
    window += sizes[i];
    if (i >= from + fps) window -= sizes[i - fps];
    busiest = std::max(busiest, window);
  }
  EXPECT_LE(busiest, static_cast<double>(rate.bytesPerSecondLimit));
  // The detailed spells still get about their share of the average rate.
  const double spellSeconds = static_cast<double>(c.detailedFrames) / fps;
  for (std::size_t spell = 1; spell < detailedSpells.size(); ++spell) {
    EXPECT_GE(detailedSpells[spell], 0.7 * average * spellSeconds) << "spell " << spell;
  }
}

INSTANTIATE_TEST_SUITE_P(Spells, BandRateCeilingTest,
                         testing::Values(SpellCase{4000, 1, 1}, SpellCase{4000, 30, 30},
                                         SpellCase{4000, 60, 15}, SpellCase{1000, 30, 30},
                                         SpellCase{20000, 90, 30}));

// A scroll the motion search follows codes to almost nothing, and now and then a torn
// capture or a new window is hard, each a half harder than the one before, up to forty
// budgets at quantizer 30. The easy pictures must not walk the quantizer down so far that a
// hard one comes out as a burst that holds up every frame behind it: at most eight budgets
// times how much harder it is than the busiest recent picture.
TEST(BandRateControl, AHardPictureAmongEasyOnesTakesAtMostEightBudgets) {
  constexpr int fps = 60;
  constexpr double harder = 1.5;
  for (const std::int64_t kbps : {4000, 12000}) {
    for (const int easyRun : {3, 10, 40}) {
      BandRateControl control(bandRate(kbps, 1), fps, 1920 * 540);
      const double budget = control.targetBytes();
      double hardness = 2 * budget;
      double largest = 0;
      for (int i = 0; i < 1200; ++i) {
        const bool keyframe = i == 0;
        const bool hard = i % (easyRun + 1) == 1;
        const auto bytes =
            modelFrame(control.nextQp(keyframe, 1.0 / fps), hard ? hardness : budget / 50, keyframe);
        control.frameCoded(bytes, keyframe, 1.0 / fps);
        if (!hard) continue;
        // The first hard picture has none before it to be judged by.
        if (i > 1) largest = std::max(largest, static_cast<double>(bytes) / budget);
        hardness = std::min(hardness * harder, 40 * budget);
      }
      // Quantizers are whole steps, one is 12 % in size; the memory of the busiest picture
      // fades by half every two seconds.
      const double faded = std::exp2((easyRun + 1.0) / fps / 2);
      EXPECT_LE(largest, 8 * harder * faded * 1.13)
          << kbps << " kbit/s, " << easyRun << " easy pictures between";
    }
  }
}

// At a low rate (a stream's first seconds) one very detailed picture, a new window say, is
// followed by pictures of a scroll the motion search follows, which code to a few hundred
// bytes at any quantizer. They must come back from the coarse quantizer the detailed one
// needed as its memory fades, not stay at the coarsest until it is forgotten.
TEST(BandRateControl, PicturesAfterAVeryDetailedOneLeaveTheCoarsestQuantizer) {
  constexpr int fps = 60;
  for (const double detailBudgets : {20.0, 40.0, 80.0}) {
    BandRateControl control(bandRate(1500, 1), fps, 1920 * 540);
    const double budget = control.targetBytes();
    control.frameCoded(modelFrame(control.nextQp(true, 1.0 / fps), budget, true), true, 1.0 / fps);
    control.frameCoded(modelFrame(control.nextQp(false, 1.0 / fps), detailBudgets * budget, false), false,
                       1.0 / fps);
    int coarsest = 0;
    for (int i = 0; i < fps; ++i) {
      const int qp = control.nextQp(false, 1.0 / fps);
      if (i >= fps / 4) coarsest = std::max(coarsest, qp);
      control.frameCoded(300, false, 1.0 / fps);
    }
    // Within a quarter of a second the quantizer is what the burst cap allows: the detailed
    // picture at eight budgets.
    const double burstQp = 30 + 6 * std::log2(detailBudgets / 8);
    EXPECT_LE(coarsest, std::ceil(burstQp)) << detailBudgets << " budgets at quantizer 30";
    EXPECT_LT(coarsest, BandRateControl::maxQp) << detailBudgets << " budgets at quantizer 30";
  }
}

TEST(BandRateControl, OnlyAPauseLetsAFarSmallerPictureMoveTheQuantizerFarFiner) {
  // A picture an eighth of its budget or less: at the frame rate it is an easy one of a busy
  // screen and moves the quantizer four steps at most; after a pause (a screen gone still, a
  // small change) up to ten.
  constexpr int fps = 60;
  struct Case {
    double spacing;  // seconds since the picture before
    int finest;      // quantizer steps finer it may move
  };
  for (const Case c : {Case{1.0 / fps, 4}, Case{1.2 / fps, 4}, Case{0.15, 10}}) {
    BandRateControl control(bandRate(8000, 1), fps, 1920 * 540);
    for (int i = 0; i < 20; ++i)
      control.frameCoded(static_cast<std::size_t>(control.targetBytes()), false, 1.0 / fps);
    const int before = control.nextQp(false, 1.0 / fps);
    control.frameCoded(static_cast<std::size_t>(control.targetBytes() / 100), false, c.spacing);
    EXPECT_EQ(before - control.nextQp(false, 1.0 / fps), c.finest) << c.spacing << " s after the one before";
  }
}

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

TEST(BandRateControl, APictureCodedAgainAfterAPauseGetsFinerQuickly) {
  // A still screen's refinements: the same picture 0.15 s apart costs little at first.
  BandRateControl control(bandRate(3000, 1), 60, 1920 * 1080);
  const int keyframeQp = control.nextQp(true);
  control.frameCoded(2500, true);
  std::vector<int> qps;
  for (const std::size_t bytes : {200, 4000, 9000}) {
    qps.push_back(control.nextQp(false));
    control.frameCoded(bytes, false, 0.15);
  }
  qps.push_back(control.nextQp(false));
  EXPECT_LE(qps.back(), keyframeQp - 18);
  EXPECT_TRUE(std::is_sorted(qps.rbegin(), qps.rend()));
  // A pause never counts for more than a quarter second.
  BandRateControl paused(bandRate(3000, 1), 60, 1920 * 1080);
  BandRateControl quarter(bandRate(3000, 1), 60, 1920 * 1080);
  paused.frameCoded(30000, false, 10.0);
  quarter.frameCoded(30000, false, BandRateControl::maxBudgetSeconds);
  EXPECT_EQ(paused.nextQp(false), quarter.nextQp(false));
}

}  // namespace
}  // namespace halvorn
