// labels: threaded
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "HalvornStream/media/FrameDecoder.h"
#include "HalvornStream/media/VideoDecoder.h"
#include "support/HevcTestStream.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

// Collects what decoders call back with, from whatever thread.
struct Collected {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<PixelBufferRef, EncodedFrame>> images;
  std::vector<std::int32_t> failures;

  void image(PixelBufferRef picture, const EncodedFrame& frame) {
    std::lock_guard lock(mutex);
    images.emplace_back(std::move(picture), frame);
    changed.notify_all();
  }
  void failure(std::int32_t status) {
    std::lock_guard lock(mutex);
    failures.push_back(status);
    changed.notify_all();
  }
  bool waitForImages(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return images.size() >= count; });
  }
  std::size_t imageCount() {
    std::lock_guard lock(mutex);
    return images.size();
  }
};

EncodedFrame plainFrame(const testing::HevcTestStream& stream, std::size_t index, std::uint32_t number) {
  EncodedFrame frame;
  frame.number = number;
  frame.isKeyframe = stream.pictures[index].isKeyframe;
  frame.captureTime = 1'500'000'000ULL + index;
  if (frame.isKeyframe) frame.parameterSets = stream.parameterSets;
  frame.data = stream.pictures[index].data;
  return frame;
}

EncodedFrame::Part part(const testing::HevcTestStream& stream, std::size_t index) {
  EncodedFrame::Part p;
  p.isKeyframe = stream.pictures[index].isKeyframe;
  if (p.isKeyframe) p.parameterSets = stream.parameterSets;
  p.data = stream.pictures[index].data;
  return p;
}

double lumaError(const PixelBuffer& picture, int frameIndex, int lumaBase) {
  double sum = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const int expected = lumaBase + (x + y + 4 * frameIndex) % 200;
      sum += std::abs(picture.row(0, y)[x] - expected);
    }
  }
  return sum / (picture.width() * picture.height());
}

TEST(VideoDecoder, DecodesToTheStreamsOwnLayoutOrBgra) {
  struct Case {
    bool yuv444, native;
    PixelFormat expected;
  };
  for (const auto& c : {Case{false, true, PixelFormat::nv12}, Case{true, true, PixelFormat::nv24},
                        Case{false, false, PixelFormat::bgra}, Case{true, false, PixelFormat::bgra}}) {
    const auto stream = testing::makeHevcTestStream(160, 96, 3, c.yuv444);
    auto decoder = VideoDecoder::make(c.native);
    Collected got;
    decoder->onImage = [&](PixelBufferRef p, const EncodedFrame& f) { got.image(std::move(p), f); };
    decoder->onFailure = [&](std::int32_t s) { got.failure(s); };
    for (std::size_t i = 0; i < stream.pictures.size(); ++i)
      decoder->decode(plainFrame(stream, i, static_cast<std::uint32_t>(i)));
    ASSERT_TRUE(got.waitForImages(3));
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& [picture, frame] = got.images[i];
      EXPECT_EQ(frame.number, i);
      EXPECT_EQ(picture->format(), c.expected);
      EXPECT_EQ(picture->width(), 160);
      EXPECT_EQ(picture->height(), 96);
      EXPECT_EQ(picture->timestamp, 1'500'000'000ULL + i);
      if (c.native) {
        EXPECT_LT(lumaError(*picture, static_cast<int>(i), 16), 3.0);
      }
    }
    EXPECT_TRUE(got.failures.empty());
  }
}

TEST(VideoDecoder, NothingBeforeTheFirstKeyframeAndANewSizeReplacesTheSession) {
  const auto small = testing::makeHevcTestStream(64, 64, 2);
  const auto large = testing::makeHevcTestStream(128, 96, 1);
  auto decoder = VideoDecoder::make(true);
  Collected got;
  decoder->onImage = [&](PixelBufferRef p, const EncodedFrame& f) { got.image(std::move(p), f); };
  decoder->onFailure = [&](std::int32_t s) { got.failure(s); };
  decoder->decode(plainFrame(small, 1, 0));  // a delta frame with no format yet
  auto broken = plainFrame(small, 0, 1);
  broken.parameterSets = {Bytes{0x40, 0x01}};  // unusable sets and no earlier format
  decoder->decode(broken);
  EXPECT_FALSE(decoder->factory().formatDescription());
  decoder->decode(plainFrame(small, 0, 2));
  ASSERT_TRUE(got.waitForImages(1));
  decoder->decode(plainFrame(large, 0, 3));
  ASSERT_TRUE(got.waitForImages(2));
  EXPECT_EQ(got.images[0].second.number, 2u);
  EXPECT_EQ(got.images[0].first->width(), 64);
  EXPECT_EQ(got.images[1].second.number, 3u);
  EXPECT_EQ(got.images[1].first->width(), 128);
  EXPECT_TRUE(got.failures.empty());
}

TEST(SampleBufferFactory, MarksSamplesAndRefusesWhatCannotBeDecoded) {
  const auto stream = testing::makeHevcTestStream(64, 64, 2);
  SampleBufferFactory factory;
  const auto key = factory.sampleBuffer(plainFrame(stream, 0, 0));
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->displayImmediately);
  EXPECT_FALSE(key->notSync);
  EXPECT_EQ(key->presentationTime, 1'500'000'000ULL);
  const auto delta = factory.sampleBuffer(plainFrame(stream, 1, 1));
  ASSERT_TRUE(delta);
  EXPECT_TRUE(delta->notSync);
  auto empty = plainFrame(stream, 1, 2);
  empty.data.clear();
  EXPECT_FALSE(factory.sampleBuffer(empty));
  auto late = plainFrame(stream, 1, 3);
  late.captureTime = 0x8000000000000000ULL;
  EXPECT_FALSE(factory.sampleBuffer(late));
  auto torn = plainFrame(stream, 1, 4);
  torn.data.resize(torn.data.size() - 1);
  EXPECT_FALSE(factory.sampleBuffer(torn));
}

struct FrameDecoderFixture : ::testing::Test {
  std::shared_ptr<FrameDecoder> decoder = FrameDecoder::make(true);
  Collected got;
  void SetUp() override {
    decoder->onImage = [this](PixelBufferRef p, const EncodedFrame& f) { got.image(std::move(p), f); };
    decoder->onFailure = [this](std::int32_t s) { got.failure(s); };
  }
  EncodedFrame banded(std::uint32_t number, std::vector<EncodedFrame::Part> parts) {
    EncodedFrame frame;
    frame.number = number;
    frame.isKeyframe = std::all_of(parts.begin(), parts.end(), [](const auto& p) { return p.isKeyframe; });
    frame.parts = std::move(parts);
    return frame;
  }
};

TEST_F(FrameDecoderFixture, APlainFrameGivesTheDecodersPictureAndTheFrameItself) {
  const auto stream = testing::makeHevcTestStream(96, 64, 1);
  const auto frame = plainFrame(stream, 0, 7);
  decoder->decode(frame);
  ASSERT_TRUE(got.waitForImages(1));
  EXPECT_EQ(got.images[0].second, frame);
  EXPECT_EQ(got.images[0].first->height(), 64);
}

TEST_F(FrameDecoderFixture, AnUnchangedBandKeepsThePictureItShowedLast) {
  const auto top = testing::makeHevcTestStream(128, 64, 2, false, 16);
  const auto bottom = testing::makeHevcTestStream(128, 48, 1, false, 40);
  decoder->decode(banded(1, {part(top, 0), part(bottom, 0)}));
  ASSERT_TRUE(got.waitForImages(1));
  decoder->decode(banded(2, {part(top, 1), EncodedFrame::Part::unchanged()}));
  ASSERT_TRUE(got.waitForImages(2));
  const auto& [picture, frame] = got.images[1];
  EXPECT_EQ(frame.number, 2u);
  ASSERT_EQ(picture->height(), 112);
  // Top band from the new picture, bottom band still the first one.
  EXPECT_NEAR(picture->row(0, 0)[0], 16 + 4, 3);
  EXPECT_NEAR(picture->row(0, 64)[0], 40, 3);

  // Right after a reset the bottom band has nothing to show, so the frame shows nothing.
  decoder->reset();
  decoder->decode(banded(3, {part(top, 0), EncodedFrame::Part::unchanged()}));
  decoder->decode(banded(4, {EncodedFrame::Part::unchanged(), EncodedFrame::Part::unchanged()}));
  std::this_thread::sleep_for(200ms);  // nothing is expected to arrive; give it the chance
  EXPECT_EQ(got.imageCount(), 2u);
}

TEST_F(FrameDecoderFixture, SwitchingLayoutReplacesTheDecoders) {
  const auto whole = testing::makeHevcTestStream(64, 64, 1);
  const auto half = testing::makeHevcTestStream(64, 32, 1);
  decoder->decode(plainFrame(whole, 0, 1));
  decoder->decode(banded(2, {part(half, 0), part(half, 0)}));
  // Whatever the old decoder still delivers is ignored; the banded frame arrives whole.
  std::unique_lock lock(got.mutex);
  ASSERT_TRUE(got.changed.wait_for(
      lock, 10s, [&] { return !got.images.empty() && got.images.back().second.number == 2; }));
  EXPECT_EQ(got.images.back().first->height(), 64);
}

// A band decoder that answers only when the test says so.
struct ScriptedBandDecoder : BandDecoding {
  std::vector<EncodedFrame> received;
  void decode(const EncodedFrame& frame) override { received.push_back(frame); }
  void picture(std::uint32_t number, int height, std::uint8_t value) {
    auto buffer = std::make_shared<PixelBuffer>(PixelFormat::nv12, 64, height);
    std::fill_n(buffer->row(0, 0), buffer->plane(0).stride * height, value);
    EncodedFrame frame;
    frame.number = number;
    onImage(buffer, frame);
  }
  void drop(std::uint32_t number) {
    EncodedFrame frame;
    frame.number = number;
    onDropped(frame);
  }
};

struct ScriptedFrameDecoder : ::testing::Test {
  std::vector<std::shared_ptr<ScriptedBandDecoder>> bands;
  std::shared_ptr<FrameDecoder> decoder = FrameDecoder::make(true, [this](bool) {
    bands.push_back(std::make_shared<ScriptedBandDecoder>());
    return bands.back();
  });
  std::vector<std::pair<std::uint32_t, std::uint8_t>> shown;  // frame number, top-left luma of band 1
  std::vector<std::int32_t> failures;
  void SetUp() override {
    decoder->onImage = [this](PixelBufferRef p, const EncodedFrame& f) {
      shown.emplace_back(f.number, p->row(0, 16)[0]);
    };
    decoder->onFailure = [this](std::int32_t s) { failures.push_back(s); };
  }
  static EncodedFrame banded(std::uint32_t number) {
    EncodedFrame frame;
    frame.number = number;
    EncodedFrame::Part part;
    part.data = Bytes{0, 0, 0, 1, 0x26};
    frame.parts = std::vector<EncodedFrame::Part>{part, part};
    return frame;
  }
};

TEST_F(ScriptedFrameDecoder, BandPicturesArrivingOutOfOrderAreShownInFrameOrder) {
  decoder->decode(banded(7));
  decoder->decode(banded(8));
  ASSERT_EQ(bands.size(), 2u);
  bands[1]->picture(8, 16, 80);
  bands[0]->picture(8, 16, 1);
  EXPECT_TRUE(shown.empty());  // frame 7 is still waiting
  bands[0]->picture(7, 16, 1);
  bands[1]->picture(7, 16, 70);
  EXPECT_EQ(shown, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{7, 70}, {8, 80}}));
}

TEST_F(ScriptedFrameDecoder, ADroppedBandFrameStopsBeingWaitedFor) {
  decoder->decode(banded(1));
  bands[0]->picture(1, 16, 1);
  bands[1]->picture(1, 16, 10);
  decoder->decode(banded(2));
  decoder->decode(banded(3));
  bands[0]->picture(2, 16, 1);
  bands[1]->drop(2);  // shown with band 1's earlier picture
  bands[0]->picture(3, 16, 1);
  bands[1]->picture(3, 16, 30);
  EXPECT_EQ(shown, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{1, 10}, {2, 10}, {3, 30}}));
  EXPECT_TRUE(failures.empty());
}

TEST_F(ScriptedFrameDecoder, ANinthWaitingFrameReportsOverflowAndShowsNothingUntilReset) {
  for (std::uint32_t n = 0; n < FrameDecoder::largestPending + 1; ++n) decoder->decode(banded(n));
  EXPECT_EQ(failures, std::vector<std::int32_t>{FrameDecoder::overflowStatus});
  bands[0]->picture(0, 16, 1);
  bands[1]->picture(0, 16, 5);
  decoder->decode(banded(20));
  EXPECT_TRUE(shown.empty());
  decoder->reset();
  decoder->decode(banded(21));
  ASSERT_EQ(bands.size(), 4u);  // reset made new decoders
  bands[2]->picture(21, 16, 1);
  bands[3]->picture(21, 16, 9);
  EXPECT_EQ(shown, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{21, 9}}));
}

TEST_F(ScriptedFrameDecoder, ACallbackMayResetTheDecoderWithoutDeadlock) {
  decoder->onImage = [this](PixelBufferRef, const EncodedFrame& f) {
    shown.emplace_back(f.number, 0);
    decoder->reset();
  };
  decoder->decode(banded(1));
  decoder->decode(banded(2));
  bands[0]->picture(1, 16, 1);
  bands[0]->picture(2, 16, 1);
  bands[1]->picture(2, 16, 2);
  bands[1]->picture(1, 16, 2);
  EXPECT_EQ(shown.size(), 1u);  // the reset in frame 1's callback dropped frame 2
}

}  // namespace
}  // namespace halvorn
