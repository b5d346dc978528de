#include <gtest/gtest.h>

#include "HalvornStream/media/HevcFormat.h"
#include "HalvornStream/media/NalUnits.h"
#include "support/HevcTestStream.h"

namespace halvorn {
namespace {

TEST(HevcFormat, ReadsSizeAndChromaFromRealParameterSets) {
  struct Case {
    int width, height;
    bool yuv444;
    int chroma;
  };
  for (const auto& c : {Case{320, 180, false, 1}, Case{256, 144, true, 3}, Case{1920, 1080, false, 1}}) {
    const auto stream = testing::makeHevcTestStream(c.width, c.height, 1, c.yuv444);
    const auto format = makeHevcFormat(stream.parameterSets);
    ASSERT_TRUE(format) << c.width;
    EXPECT_EQ(format->width, c.width);
    EXPECT_EQ(format->height, c.height);  // 1080 is coded as 1088 less a conformance window
    EXPECT_EQ(format->chromaFormatIdc, c.chroma);
    EXPECT_EQ(format->bitDepthLuma, 8);
  }
}

TEST(HevcFormat, RefusesIncompleteOrBrokenParameterSets) {
  const auto stream = testing::makeHevcTestStream(64, 64, 1);
  ASSERT_EQ(stream.parameterSets.size(), 3u);
  auto withoutPps = stream.parameterSets;
  withoutPps.pop_back();
  EXPECT_FALSE(makeHevcFormat(withoutPps));
  auto truncatedSps = stream.parameterSets;
  truncatedSps[1].resize(6);
  EXPECT_FALSE(makeHevcFormat(truncatedSps));
  auto foreignUnit = stream.parameterSets;
  foreignUnit.push_back(Bytes{0x02, 0x01, 0xAA});  // a slice is not a parameter set
  EXPECT_FALSE(makeHevcFormat(foreignUnit));
  EXPECT_FALSE(makeHevcFormat({}));
}

TEST(NalUnits, LengthPrefixesBecomeStartCodesAndEveryLengthIsChecked) {
  const Bytes good = {0, 0, 0, 2, 0x40, 0x01, 0, 0, 0, 1, 0x26};
  EXPECT_EQ(nal::lengthPrefixedToAnnexB(good), (Bytes{0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x26}));
  const Bytes cases[] = {
      {0, 0, 0, 3, 0x40, 0x01},  // runs past the end
      {0, 0, 0, 0},              // an empty unit
      {0, 0, 1},                 // a cut length
      {0xFF, 0xFF, 0xFF, 0xFF, 1},
  };
  for (const auto& bad : cases) EXPECT_FALSE(nal::lengthPrefixedToAnnexB(bad));
  EXPECT_EQ(nal::lengthPrefixedToAnnexB(Bytes{}), Bytes{});
  EXPECT_EQ(nal::unescapeRbsp(Bytes{1, 0, 0, 3, 1, 0, 0, 3}), (Bytes{1, 0, 0, 1, 0, 0}));
}

}  // namespace
}  // namespace halvorn
