// labels: x11
// A scrolling picture on the X server travels through the real capture, encoder, host
// server, UDP, stream client and decoder; each composed picture must match the drawn one it
// shows. The threads involved are those of the still-picture tests, which also run under
// ThreadSanitizer; this one would spend its time there drawing and comparing pictures.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/PictureCase.h"
#include "support/ScreenPictures.h"
#include "support/ScrollingScreen.h"
#include "support/StreamRig.h"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

constexpr double movingScreenPsnr = 30.0;
constexpr auto deadline = 60s;  // sanitizers make everything slow

class MovingPicture : public PictureTest {};

TEST_P(MovingPicture, AScrollingScreenKeepsItsQuality) {
  const PictureCase c = GetParam();
  constexpr int scrollStep = 12;  // pixels per drawn picture
  constexpr auto drawingTime = 6s;
  constexpr auto measuredAfter = 2s;  // past slow start
  constexpr std::size_t enoughPictures = 12;

  ScrollingScreen screen(width, height, scrollStep);
  StreamRigOptions options;
  options.bands = c.bands;
  options.yuv444 = c.yuv444;
  StreamRig rig(options);
  rig.onPicture([&](const ComposedPicture& picture) { screen.offer(picture); });
  // Draws for `drawingTime`, longer when the checks lag behind (under sanitizers).
  ASSERT_TRUE(screen.scroll(measuredAfter, [&](ScrollingScreen::Elapsed elapsed) {
    return elapsed < drawingTime || (screen.checkedCount() < enoughPictures && elapsed < deadline);
  }));
  rig.stop();
  const ScrollResults results = screen.finish();

  ASSERT_GE(results.checked.size(), enoughPictures) << "too few pictures arrived while the screen moved";
  std::vector<double> decibels;
  for (const auto& checked : results.checked) decibels.push_back(checked.decibels);
  std::sort(decibels.begin(), decibels.end());
  const double median = decibels[decibels.size() / 2];
  std::printf(
      "%d bands %s moving: %d drawn, %zu checked (%zu different), worst %.1f dB, median %.1f dB, %zu "
      "unreadable stamps\n",
      c.bands, c.yuv444 ? "4:4:4" : "4:2:0", results.drawn, decibels.size(), results.stampsSeen,
      decibels.front(), median, results.unreadable);
  EXPECT_GE(decibels.front(), movingScreenPsnr);
  EXPECT_GE(results.stampsSeen, decibels.size() / 2) << "the composed pictures did not follow the screen";
  EXPECT_LE(results.unreadable, decibels.size() / 10);
  EXPECT_TRUE(rig.disconnects().empty());
}

INSTANTIATE_TEST_SUITE_P(BandsAndChroma, MovingPicture,
                         ::testing::Values(PictureCase{1, false}, PictureCase{4, false},
                                           PictureCase{2, true}),
                         pictureCaseName);

}  // namespace
}  // namespace halvorn::testing
