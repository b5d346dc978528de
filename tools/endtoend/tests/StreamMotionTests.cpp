// labels: x11
// A scrolling picture on the X server travels through the real capture, encoder, host
// server, UDP, stream client and decoder; each composed picture must match the drawn one it
// shows. The threads involved are those of the still-picture tests, which also run under
// ThreadSanitizer; this one would spend its time there drawing and comparing pictures.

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

constexpr double movingScreenPsnr = 30.0;
constexpr auto deadline = 60s;  // sanitizers make everything slow

struct Case {
  int bands;
  bool yuv444;
};

std::string caseName(const ::testing::TestParamInfo<Case>& param) {
  return std::to_string(param.param.bands) + (param.param.yuv444 ? "Bands444" : "Bands420");
}

class MovingPicture : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const auto size = screenSize();
    ASSERT_TRUE(size) << "no X server on $DISPLAY";
    std::tie(width, height) = *size;
  }
  int width = 0;
  int height = 0;
};

TEST_P(MovingPicture, AScrollingScreenKeepsItsQuality) {
  const Case c = GetParam();
  constexpr int scrollStep = 12;  // pixels per drawn picture
  constexpr auto drawingTime = 6s;
  constexpr auto measuredAfter = 2s;  // past slow start
  constexpr std::size_t enoughPictures = 12;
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

  // Draws for `drawingTime`, longer when the checks lag behind (under sanitizers).
  const auto start = std::chrono::steady_clock::now();
  const auto enoughChecked = [&] {
    std::lock_guard lock(mutex);
    return decibels.size() >= enoughPictures;
  };
  std::uint16_t number = 1;
  for (; std::chrono::steady_clock::now() - start < drawingTime ||
         (!enoughChecked() && std::chrono::steady_clock::now() - start < deadline);
       ++number) {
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

  ASSERT_GE(decibels.size(), enoughPictures) << "too few pictures arrived while the screen moved";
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
