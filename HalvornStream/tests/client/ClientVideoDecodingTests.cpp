// labels: threaded
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/client/ClientVideo.h"
#include "support/HevcTestFrames.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

struct Band {
  int height;
  int lumaBase;
};

struct DecodingCase {
  const char* name;
  std::vector<Band> bands;  // one entry: a plain stream
  bool yuv444;
};

class ClientVideoDecoding : public ::testing::TestWithParam<DecodingCase> {};

// Real HEVC frames, cut into packets with parity, through the video path with decoding on,
// on a real queue thread.
TEST_P(ClientVideoDecoding, PicturesLeaveInFrameOrderAtTheStreamsSize) {
  const auto& c = GetParam();
  constexpr int width = 128;
  constexpr int frameCount = 6;
  std::vector<testing::HevcTestStream> streams;
  int height = 0;
  for (const auto& band : c.bands) {
    streams.push_back(testing::makeHevcTestStream(width, band.height, frameCount, c.yuv444, band.lumaBase));
    height += band.height;
  }
  std::vector<EncodedFrame> frames;
  for (int i = 0; i < frameCount; ++i) {
    frames.push_back(
        testing::hevcTestFrame(streams, static_cast<std::size_t>(i), static_cast<std::uint32_t>(40 + i)));
    frames.back().captureTime = 1'000'000ULL * static_cast<std::uint64_t>(i + 1);
  }

  auto queue = std::make_shared<SerialQueue>("halvorn.test.video");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<PixelBufferRef, std::uint32_t>> pictures;
  std::vector<std::uint32_t> delivered;
  bool calledOnQueue = true;
  std::shared_ptr<ClientVideo> video;
  queue->runSync([&] {
    video = ClientVideo::make(queue, {.decode = true});
    video->onFrame = [&](const EncodedFrame& frame) { delivered.push_back(frame.number); };
    video->onPicture = [&](PixelBufferRef picture, const EncodedFrame& frame) {
      std::lock_guard lock(mutex);
      calledOnQueue = calledOnQueue && queue->isCurrent();
      pictures.emplace_back(std::move(picture), frame.number);
      changed.notify_all();
      video->tick();  // a callback may call back in
    };
  });
  for (const auto& frame : frames) {
    auto packets = frame.packets(4);
    ASSERT_FALSE(packets.empty());
    if (packets.size() > 2) packets.erase(packets.begin() + 1);  // parity fills it in
    for (auto& packet : packets) {
      queue->post([&video, packet] { video->video(packet); });
    }
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return pictures.size() >= frameCount; }))
        << pictures.size() << " pictures";
  }
  queue->runSync([&] {
    video->stop();
    video.reset();
  });

  std::lock_guard lock(mutex);
  EXPECT_TRUE(calledOnQueue);
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(frameCount));
  for (int i = 0; i < frameCount; ++i) {
    EXPECT_EQ(delivered[i], frames[i].number);
    EXPECT_EQ(pictures[i].second, frames[i].number);
    const auto& picture = *pictures[i].first;
    EXPECT_EQ(picture.width(), width);
    EXPECT_EQ(picture.height(), height);
    EXPECT_EQ(picture.format(), c.yuv444 ? PixelFormat::nv24 : PixelFormat::nv12);
  }
  // Each band shows its own stream: the gradient starts at the band's base at its top left.
  const auto& last = *pictures.back().first;
  int top = 0;
  for (const auto& band : c.bands) {
    EXPECT_NEAR(last.row(0, top)[0], band.lumaBase + 4 * (frameCount - 1), 4) << "band at row " << top;
    top += band.height;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientVideoDecoding,
    ::testing::Values(DecodingCase{"plain420", {{96, 16}}, false}, DecodingCase{"plain444", {{64, 16}}, true},
                      DecodingCase{"threeBands", {{64, 16}, {64, 60}, {48, 100}}, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace halvorn
