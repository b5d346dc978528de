// labels: x11;threaded
// A known picture on the X server travels through the real capture, encoder, host server,
// UDP, stream client and decoder; the composed picture must match what was drawn.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HalvornTestTools/PngFile.h"
#include "support/PictureCase.h"
#include "support/ScreenPictures.h"
#include "support/StreamRig.h"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

constexpr double stillScreenPsnr = 38.0;
// Refinements come 0.15 s apart after the last change; a still stream has settled once no
// picture came for longer than that several times over.
constexpr auto settledAfter = 700ms;
// The first seconds carry slow start and its scale changes.
constexpr auto warmUp = 3s;
constexpr auto deadline = 60s;  // sanitizers make everything slow
constexpr int refinements = 3;  // a still screen's picture is coded again this many times

class StreamPicture : public PictureTest {};

TEST_P(StreamPicture, AStillScreenArrivesComposedAsDrawnAfterRefinements) {
  const PictureCase c = GetParam();
  const auto drawn = KnownPicture(width, height).at(0, 0x5a3c);
  ASSERT_TRUE(drawOnScreen(drawn));
  StreamRigOptions options;
  options.bands = c.bands;
  options.yuv444 = c.yuv444;
  StreamRig rig(options);
  std::mutex mutex;
  int sinceKeyframe = 0;  // pictures composed since the last keyframe
  rig.onPicture([&](const ComposedPicture& picture) {
    std::lock_guard lock(mutex);
    sinceKeyframe = picture.isKeyframe ? 0 : sinceKeyframe + 1;
  });
  ASSERT_TRUE(rig.waitFor(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        const auto first = rig.firstPictureAt();
        std::lock_guard lock(mutex);
        return first && now - *first >= warmUp && now - *rig.lastPictureAt() >= settledAfter &&
               sinceKeyframe >= refinements;
      },
      deadline));
  const auto picture = rig.latest();
  rig.stop();

  ASSERT_TRUE(picture);
  const PixelBuffer& image = *picture->image;
  ASSERT_GT(image.width(), 0);
  ASSERT_LE(image.width(), width);
  ASSERT_LE(image.height(), height);
  EXPECT_EQ(rig.chroma(), c.yuv444 ? Chroma::yuv444 : Chroma::yuv420);
  EXPECT_TRUE(rig.disconnects().empty());
  EXPECT_EQ(readStamp(image, width), 0x5a3c);
  const auto hostStatistics = rig.hostStatistics();
  const bool refined = std::any_of(hostStatistics.begin(), hostStatistics.end(),
                                   [](const auto& s) { return s.refinements > 0; });
  EXPECT_TRUE(refined);
  const double decibels = psnr(scaledLikeCapture(drawn, image.width(), image.height()), image);
  if (std::getenv("HALVORN_PICTURE_DUMP")) PngFile::write(image, std::getenv("HALVORN_PICTURE_DUMP"));
  EXPECT_GE(decibels, stillScreenPsnr) << c.bands << " bands, " << (c.yuv444 ? "4:4:4" : "4:2:0") << ", "
                                       << image.width() << "x" << image.height();
  std::printf("%d bands %s: %.1f dB at %dx%d\n", c.bands, c.yuv444 ? "4:4:4" : "4:2:0", decibels,
              image.width(), image.height());
}

INSTANTIATE_TEST_SUITE_P(BandsAndChroma, StreamPicture,
                         ::testing::Values(PictureCase{1, false}, PictureCase{2, false},
                                           PictureCase{3, false}, PictureCase{4, false}, PictureCase{1, true},
                                           PictureCase{2, true}, PictureCase{3, true}, PictureCase{4, true}),
                         pictureCaseName);

}  // namespace
}  // namespace halvorn::testing
