// labels: threaded
// The encoder adapter that the host server is given: real x265 frames through the interface.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "HalvornHostKit/encode/VideoEncoderService.h"
#include "support/TestPictures.h"

namespace halvorn {
namespace {

struct Frames {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<EncodedFrame> frames;
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= count; });
  }
};

TEST(VideoEncoderService, TheFactoryMakesEncodersThatDeliverThroughTheHooks) {
  struct Case {
    Chroma chroma;
    PixelFormat format;
    int bands;
  };
  for (const Case c :
       {Case{Chroma::yuv420, PixelFormat::nv12, 1}, Case{Chroma::yuv444, PixelFormat::nv24, 3}}) {
    SCOPED_TRACE(c.bands);
    const auto factory = videoEncoderFactory();
    auto encoder = factory.make(320, 192, c.chroma, 2000, 40, c.bands);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->width(), 320);
    EXPECT_EQ(encoder->height(), 192);
    EXPECT_EQ(encoder->chroma(), c.chroma);
    EXPECT_EQ(encoder->bands(), c.bands);
    EXPECT_EQ(encoder->nextFrameNumber(), 40u);

    auto frames = std::make_shared<Frames>();
    encoder->setOnFrame([frames](EncodedFrame frame) {
      std::lock_guard lock(frames->mutex);
      frames->frames.push_back(std::move(frame));
      frames->changed.notify_all();
    });
    encoder->setOnDropped([] {});
    ASSERT_TRUE(encoder->encode(test::movingDesktop(c.format, 320, 192, 0), 1000, true, false));
    ASSERT_TRUE(frames->waitFor(1));
    std::lock_guard lock(frames->mutex);
    EXPECT_EQ(frames->frames.front().number, 40u);
    EXPECT_TRUE(frames->frames.front().isKeyframe);
    EXPECT_EQ(frames->frames.front().captureTime, 1000u);
  }
}

TEST(VideoEncoderService, RecommendsBandsWithinTheEncodersRange) {
  const int bands = videoEncoderFactory().recommendedBands(1920, 1080);
  EXPECT_GE(bands, 1);
  EXPECT_LE(bands, 4);
}

}  // namespace
}  // namespace halvorn
