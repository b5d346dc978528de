#pragma once
// The cases the picture tests run over (band count and chroma) and a fixture that knows the
// X screen's size.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "support/ScreenPictures.h"

namespace halvorn::testing {

struct PictureCase {
  int bands;
  bool yuv444;
};

inline std::string pictureCaseName(const ::testing::TestParamInfo<PictureCase>& param) {
  return std::to_string(param.param.bands) + (param.param.yuv444 ? "Bands444" : "Bands420");
}

class PictureTest : public ::testing::TestWithParam<PictureCase> {
 protected:
  void SetUp() override {
    const auto size = screenSize();
    ASSERT_TRUE(size) << "no X server on $DISPLAY";
    std::tie(width, height) = *size;
  }
  int width = 0;
  int height = 0;
};

}  // namespace halvorn::testing
