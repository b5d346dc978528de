#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "HalvornHostKit/encode/BandLayout.h"
#include "HalvornHostKit/encode/BandSession.h"
#include "HalvornHostKit/encode/VideoEncoder.h"

namespace halvorn {
namespace {

struct LayoutCase {
  std::int64_t height;
  std::int64_t requested;
  std::vector<BandRect> bands;
};

class BandLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(BandLayoutTest, CutsFullWidthBandsFromTheTop) {
  EXPECT_EQ(bandLayout(GetParam().height, GetParam().requested), GetParam().bands);
}

INSTANTIATE_TEST_SUITE_P(Heights, BandLayoutTest,
                         testing::Values(LayoutCase{1080, 1, {{0, 1080}}},
                                         LayoutCase{1080, 2, {{0, 528}, {528, 552}}},
                                         LayoutCase{1080, 4, {{0, 256}, {256, 256}, {512, 256}, {768, 312}}},
                                         LayoutCase{1080, 9, {{0, 256}, {256, 256}, {512, 256}, {768, 312}}},
                                         LayoutCase{200, 4, {{0, 64}, {64, 64}, {128, 72}}},
                                         LayoutCase{100, 4, {{0, 100}}}, LayoutCase{40, 2, {{0, 40}}},
                                         LayoutCase{1080, 0, {{0, 1080}}}, LayoutCase{1080, -3, {{0, 1080}}},
                                         LayoutCase{0, 2, {}}, LayoutCase{std::int64_t{1} << 32, 2, {}}));

struct ParseCase {
  const char* text;
  std::optional<std::int64_t> value;
};

class DecimalIntegerTest : public testing::TestWithParam<ParseCase> {};

TEST_P(DecimalIntegerTest, ReadsOnlySignAndDigits) {
  EXPECT_EQ(parseDecimalInteger(GetParam().text), GetParam().value) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts, DecimalIntegerTest,
                         testing::Values(ParseCase{"3", 3}, ParseCase{"+2", 2}, ParseCase{"-3", -3},
                                         ParseCase{"007", 7}, ParseCase{"9223372036854775807", INT64_MAX},
                                         ParseCase{"-9223372036854775808", INT64_MIN},
                                         ParseCase{"9223372036854775808", std::nullopt},
                                         ParseCase{"", std::nullopt}, ParseCase{"+", std::nullopt},
                                         ParseCase{"-", std::nullopt}, ParseCase{"+-3", std::nullopt},
                                         ParseCase{"--3", std::nullopt}, ParseCase{" 3", std::nullopt},
                                         ParseCase{"3 ", std::nullopt}, ParseCase{"two", std::nullopt},
                                         ParseCase{"0x3", std::nullopt}, ParseCase{"3.0", std::nullopt}));

struct RecommendCase {
  std::int64_t width;
  std::int64_t height;
  const char* environment;
  long processors;
  std::int64_t bands;
};

class RecommendedBandsTest : public testing::TestWithParam<RecommendCase> {};

TEST_P(RecommendedBandsTest, FollowsEnvironmentThenSizeAndProcessors) {
  const auto& c = GetParam();
  EXPECT_EQ(recommendedBandCount(c.width, c.height, c.environment, c.processors), c.bands)
      << c.width << "x" << c.height << " on " << c.processors;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecommendedBandsTest,
    testing::Values(
        // 1080p: one band on fewer than eight processors, two from eight on (two megapixels).
        RecommendCase{1920, 1080, nullptr, 1, 1}, RecommendCase{1920, 1080, nullptr, 4, 1},
        RecommendCase{1920, 1080, nullptr, 7, 1}, RecommendCase{1920, 1080, nullptr, 8, 2},
        RecommendCase{1920, 1080, nullptr, 64, 2},
        // Below a megapixel one session keeps pace alone.
        RecommendCase{1280, 720, nullptr, 16, 1}, RecommendCase{640, 480, nullptr, 64, 1},
        RecommendCase{2560, 1600, nullptr, 8, 2}, RecommendCase{2560, 1600, nullptr, 12, 3},
        RecommendCase{2560, 1600, nullptr, 16, 4}, RecommendCase{3840, 2160, nullptr, 128, 4},
        RecommendCase{2388, 1668, nullptr, 16, 3}, RecommendCase{100000, 60, nullptr, 16, 1},
        RecommendCase{100000, 130, nullptr, 16, 2},  // two bands of 64 rows at most
        RecommendCase{0, 1080, nullptr, 16, 1}, RecommendCase{1920, 1080, nullptr, 0, 1},
        // The environment wins over everything.
        RecommendCase{640, 480, "3", 1, 3}, RecommendCase{640, 480, "0", 1, 1},
        RecommendCase{640, 480, "-3", 1, 1}, RecommendCase{640, 480, "7", 1, 4},
        RecommendCase{1920, 1080, "1", 16, 1}, RecommendCase{2560, 1600, "word", 8, 2},
        RecommendCase{2560, 1600, "", 8, 2},
        RecommendCase{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(),
                      nullptr, 8, 2}));

TEST(ParallelCoderCount, OnePerFourProcessorsUpToFour) {
  const std::pair<long, int> cases[] = {{0, 1}, {1, 1}, {7, 1}, {8, 2}, {15, 3}, {16, 4}, {128, 4}};
  for (auto [processors, coders] : cases) EXPECT_EQ(parallelCoderCount(processors), coders) << processors;
}

TEST(RecommendedBands, ReadsTheEnvironmentVariable) {
  ASSERT_EQ(setenv("HALVORN_BANDS", "3", 1), 0);
  EXPECT_EQ(VideoEncoder::recommendedBands(320, 240), 3);
  ASSERT_EQ(setenv("HALVORN_BANDS", "word", 1), 0);
  EXPECT_EQ(VideoEncoder::recommendedBands(320, 240), 1);
  ASSERT_EQ(unsetenv("HALVORN_BANDS"), 0);
  EXPECT_EQ(VideoEncoder::recommendedBands(320, 240), 1);
}

TEST(BandRate, SharesTheFrameRateWithACeilingOfOneAndAHalf) {
  EXPECT_EQ(bandRate(1, 2), (BandRate{1000, 187}));
  EXPECT_EQ(bandRate(3000, 1), (BandRate{3'000'000, 562'500}));
  EXPECT_EQ(bandRate(3000, 4), (BandRate{750'000, 140'625}));
  EXPECT_EQ(bandRate(0, 1), (BandRate{1000, 187}));
}

}  // namespace
}  // namespace halvorn
