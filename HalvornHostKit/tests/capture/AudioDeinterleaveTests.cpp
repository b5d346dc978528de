#include <gtest/gtest.h>

#include "HalvornHostKit/capture/AudioCapture.h"

namespace halvorn {
namespace {

TEST(Deinterleave, SplitsChannelsAndDropsAPartialFrame) {
  struct Case {
    std::vector<float> interleaved;
    int channels;
    std::vector<float> left, right;
  };
  const Case cases[] = {
      {{1, -1, 2, -2, 3, -3}, 2, {1, 2, 3}, {-1, -2, -3}},
      {{1, -1, 2}, 2, {1}, {-1}},
      {{1, 2, 3}, 1, {1, 2, 3}, {1, 2, 3}},  // mono: the same samples on both sides
      {{1, 2, 9, 3, 4, 9}, 3, {1, 3}, {2, 4}},
      {{}, 2, {}, {}},
      {{1, 2}, 0, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> left{42}, right{42};
    deinterleave(c.interleaved, c.channels, left, right);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(right, c.right);
  }
}

}  // namespace
}  // namespace halvorn
