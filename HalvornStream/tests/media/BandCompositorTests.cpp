#include <gtest/gtest.h>

#include "HalvornStream/media/BandCompositor.h"

namespace halvorn {
namespace {

PixelBufferRef filled(PixelFormat format, int width, int height, std::uint8_t value) {
  auto picture = std::make_shared<PixelBuffer>(format, width, height);
  for (int plane = 0; plane < picture->planes(); ++plane) {
    const auto& p = picture->plane(plane);
    for (int y = 0; y < p.height; ++y) {
      std::fill_n(picture->row(plane, y), p.width * bytesPerSample(format, plane),
                  static_cast<std::uint8_t>(value + plane));
    }
  }
  return picture;
}

TEST(BandCompositor, StacksThreeBandsIntoOneFullHdPictureWithChromaRowsInOrder) {
  BandCompositor compositor;
  const auto out =
      compositor.compose({filled(PixelFormat::nv12, 1920, 352, 10), filled(PixelFormat::nv12, 1920, 352, 20),
                          filled(PixelFormat::nv12, 1920, 376, 30)});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->format(), PixelFormat::nv12);
  EXPECT_EQ(out->width(), 1920);
  EXPECT_EQ(out->height(), 1080);
  struct Span {
    int plane, first, last;
    std::uint8_t value;
  };
  const Span spans[] = {{0, 0, 351, 10}, {0, 352, 703, 20}, {0, 704, 1079, 30},
                        {1, 0, 175, 11}, {1, 176, 351, 21}, {1, 352, 539, 31}};
  for (const auto& s : spans) {
    for (int y : {s.first, s.last}) {
      const auto* row = out->row(s.plane, y);
      EXPECT_EQ(row[0], s.value) << "plane " << s.plane << " row " << y;
      EXPECT_EQ(row[out->plane(s.plane).width * bytesPerSample(PixelFormat::nv12, s.plane) - 1], s.value);
    }
  }
}

TEST(BandCompositor, RefusesMixedPicturesAndPassesASingleOneThrough) {
  BandCompositor compositor;
  EXPECT_FALSE(compositor.compose({}));
  EXPECT_FALSE(
      compositor.compose({filled(PixelFormat::nv12, 64, 32, 1), filled(PixelFormat::nv12, 96, 32, 1)}));
  EXPECT_FALSE(
      compositor.compose({filled(PixelFormat::nv12, 64, 32, 1), filled(PixelFormat::bgra, 64, 32, 1)}));
  // An odd 4:2:0 band above another would split a chroma row between them.
  EXPECT_FALSE(
      compositor.compose({filled(PixelFormat::nv12, 64, 33, 1), filled(PixelFormat::nv12, 64, 32, 1)}));
  const auto single = filled(PixelFormat::bgra, 64, 32, 1);
  EXPECT_EQ(compositor.compose({single}), single);
  const auto stacked =
      compositor.compose({filled(PixelFormat::bgra, 64, 16, 5), filled(PixelFormat::nv24, 64, 16, 5)});
  EXPECT_FALSE(stacked);
}

}  // namespace
}  // namespace halvorn
