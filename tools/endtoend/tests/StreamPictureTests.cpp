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
#include "support/ScreenPictures.h"
#include "support/StreamRig.h"

namespace halvorn::testing {
namespace {

using namespace std::chrono_literals;

constexpr double stillScreenPsnr = 38.0;
constexpr double movingScreenPsnr = 30.0;
// Refinements come 0.15 s apart after the last change; a still stream has settled once no
// picture came for longer than that several times over.
constexpr auto settledAfter = 700ms;
// The first seconds carry slow start and its scale changes.
constexpr auto warmUp = 3s;
constexpr auto deadline = 30s;

struct Case {
  int bands;
  bool yuv444;
};

std::string caseName(const ::testing::TestParamInfo<Case>& param) {
  return std::to_string(param.param.bands) + (param.param.yuv444 ? "Bands444" : "Bands420");
}

class StreamPicture : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const auto size = screenSize();
    ASSERT_TRUE(size) << "no X server on $DISPLAY";
    std::tie(width, height) = *size;
  }
  int width = 0;
  int height = 0;
};

TEST_P(StreamPicture, AStillScreenArrivesComposedAsDrawnAfterRefinements) {
  const Case c = GetParam();
  const auto drawn = KnownPicture(width, height).at(0, 0x5a3c);
  ASSERT_TRUE(drawOnScreen(drawn));
  StreamRigOptions options;
  options.bands = c.bands;
  options.yuv444 = c.yuv444;
  StreamRig rig(options);
  ASSERT_TRUE(rig.waitFor(
      [&] {
        const auto now = std::chrono::steady_clock::now();
        const auto first = rig.firstPictureAt();
        return first && now - *first >= warmUp && now - *rig.lastPictureAt() >= settledAfter;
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
                         ::testing::Values(Case{1, false}, Case{2, false}, Case{3, false}, Case{4, false},
                                           Case{1, true}, Case{2, true}, Case{3, true}, Case{4, true}),
                         caseName);

// The screen scrolls while it streams; each composed picture is compared with the drawn
// picture its stamp names.
class MovingPicture : public StreamPicture {};

TEST_P(MovingPicture, AScrollingScreenKeepsItsQuality) {
  const Case c = GetParam();
  constexpr int scrollStep = 12;  // pixels per drawn picture
  constexpr auto drawingTime = 6s;
  constexpr auto measuredAfter = 2s;  // past slow start
  const KnownPicture known(width, height);

  // Composed pictures are checked on a thread of their own, as many as it keeps up with, so
  // the check does not slow the decoder down.
  std::mutex mutex;
  std::condition_variable wake;
  std::map<std::uint16_t, int> offsets;  // stamp → scroll offset of the drawn picture
  std::optional<ComposedPicture> pending;
  bool measuring = false;
  bool finished = false;
  std::vector<double> decibels;
  std::set<std::uint16_t> stampsSeen;
  std::size_t unreadable = 0;
  std::thread checker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return pending || finished; });
      if (!pending) return;
      const ComposedPicture picture = std::move(*pending);
      pending.reset();
      const auto stamp = readStamp(*picture.image, width);
      const auto found = stamp ? offsets.find(*stamp) : offsets.end();
      if (found == offsets.end()) {
        ++unreadable;
        continue;
      }
      const int offset = found->second;
      lock.unlock();
      const auto expected =
          scaledLikeCapture(known.at(offset, *stamp), picture.image->width(), picture.image->height());
      const double value = psnr(expected, *picture.image);
      lock.lock();
      decibels.push_back(value);
      if (std::getenv("HALVORN_PICTURE_LOG"))
        std::printf("stamp %u: %.1f dB key=%d %dx%d\n", *stamp, value, picture.isKeyframe,
                    picture.image->width(), picture.image->height());
      stampsSeen.insert(*stamp);
    }
  });

  StreamRigOptions options;
  options.bands = c.bands;
  options.yuv444 = c.yuv444;
  StreamRig rig(options);
  rig.onPicture([&](const ComposedPicture& picture) {
    std::lock_guard lock(mutex);
    if (!measuring || pending) return;
    pending = picture;
    wake.notify_all();
  });

  const auto start = std::chrono::steady_clock::now();
  std::uint16_t number = 1;
  for (; std::chrono::steady_clock::now() - start < drawingTime; ++number) {
    const int offset = number * scrollStep;
    {
      std::lock_guard lock(mutex);
      offsets[number] = offset;
      measuring = std::chrono::steady_clock::now() - start >= measuredAfter;
    }
    ASSERT_TRUE(drawOnScreen(known.at(offset, number)));
  }
  rig.stop();
  {
    std::lock_guard lock(mutex);
    finished = true;
    wake.notify_all();
  }
  checker.join();

  ASSERT_GE(decibels.size(), 10u) << "too few pictures arrived while the screen moved";
  std::sort(decibels.begin(), decibels.end());
  const double median = decibels[decibels.size() / 2];
  std::printf(
      "%d bands %s moving: %d drawn, %zu checked (%zu different), worst %.1f dB, median %.1f dB, %zu "
      "unreadable stamps\n",
      c.bands, c.yuv444 ? "4:4:4" : "4:2:0", number - 1, decibels.size(), stampsSeen.size(), decibels.front(),
      median, unreadable);
  EXPECT_GE(decibels.front(), movingScreenPsnr);
  EXPECT_GE(stampsSeen.size(), decibels.size() / 2) << "the composed pictures did not follow the screen";
  EXPECT_LE(unreadable, decibels.size() / 10);
  EXPECT_TRUE(rig.disconnects().empty());
}

INSTANTIATE_TEST_SUITE_P(BandsAndChroma, MovingPicture,
                         ::testing::Values(Case{1, false}, Case{4, false}, Case{2, true}), caseName);

}  // namespace
}  // namespace halvorn::testing
