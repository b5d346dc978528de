// labels: threaded
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "HalvornHostKit/encode/VideoEncoder.h"
#include "HalvornStream/base/SerialQueue.h"
#include "support/FrameCollector.h"
#include "support/ScriptedBandSession.h"

namespace halvorn {
namespace {

using test::deltaSample;
using test::keySample;

constexpr int frameWidth = 320;
constexpr int frameHeight = 512;
constexpr int bands = 4;

// Completes every (band, submission) pair in a shuffled order from several threads.
void completeShuffled(test::SessionScript& script, std::size_t frames,
                      const std::function<std::optional<CompressedSample>(int band, std::size_t k)>& sample) {
  std::vector<std::pair<int, std::size_t>> work;
  for (std::size_t k = 0; k < frames; ++k) {
    for (int b = 0; b < bands; ++b) work.emplace_back(b, k);
  }
  std::shuffle(work.begin(), work.end(), std::mt19937(7));
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < work.size(); i = next++) {
        const auto [band, k] = work[i];
        // A submission may not have been recorded yet while the owner still submits.
        while (!script.complete(band, k, sample(band, k))) std::this_thread::yield();
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(VideoEncoderThreaded, DeliversInOrderWithConsecutiveNumbersWhateverThreadFinishesABand) {
  auto script = std::make_shared<test::SessionScript>();
  VideoEncoder encoder(frameWidth, frameHeight, Chroma::yuv420, 3000, 500, bands, script->factory());
  std::atomic<int> inHook{0};
  std::atomic<bool> overlapped{false};
  std::mutex mutex;
  std::vector<EncodedFrame> frames;
  std::size_t dropped = 0;
  encoder.onFrame = [&](EncodedFrame frame) {
    if (inHook++ != 0) overlapped = true;
    {
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
    }
    --inHook;
  };
  encoder.onDropped = [&] {
    std::lock_guard lock(mutex);
    ++dropped;
  };
  constexpr std::size_t total = 300;
  auto picture = std::make_shared<PixelBuffer>(PixelFormat::nv12, frameWidth, frameHeight);
  // Every tenth frame produces nothing, every seventh misses band 2.
  const auto sample = [](int band, std::size_t k) -> std::optional<CompressedSample> {
    if (k % 10 == 3) return std::nullopt;
    if (k % 7 == 5 && band == 2) return std::nullopt;
    return k == 0 ? keySample(1) : deltaSample(static_cast<std::uint8_t>(k));
  };
  std::thread completer([&] { completeShuffled(*script, total, sample); });
  for (std::size_t k = 0; k < total; ++k) {
    // Forced keyframes are always admitted, so the owner never waits for the completers.
    ASSERT_TRUE(encoder.encode(picture, k, true, false));
  }
  completer.join();

  std::lock_guard lock(mutex);
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(dropped, total / 10);
  ASSERT_EQ(frames.size(), total - total / 10);
  std::size_t k = 0;
  for (std::size_t i = 0; i < frames.size(); ++i, ++k) {
    if (k % 10 == 3) ++k;
    EXPECT_EQ(frames[i].number, 500 + i);
    EXPECT_EQ(frames[i].captureTime, k);
    ASSERT_TRUE(frames[i].parts.has_value());
    EXPECT_EQ((*frames[i].parts)[2].isUnchanged(), k % 7 == 5);
  }
  EXPECT_EQ(encoder.nextFrameNumber(), 500 + frames.size());
}

// A hook that waits for the owner's queue while that queue submits frames: with the hooks run
// under the encoder's lock this would deadlock.
TEST(VideoEncoderThreaded, AHookMayWaitForTheOwnersQueue) {
  auto script = std::make_shared<test::SessionScript>();
  SerialQueue owner("halvorn.test.owner");
  std::unique_ptr<VideoEncoder> encoder;
  owner.runSync([&] {
    encoder = std::make_unique<VideoEncoder>(frameWidth, frameHeight, Chroma::yuv420, 3000, 0, bands,
                                             script->factory());
  });
  test::FrameCollector collector;
  collector.attach(*encoder);
  auto collect = std::move(encoder->onFrame);
  encoder->onFrame = [&](EncodedFrame frame) {
    owner.runSync([&] { (void)encoder->nextFrameNumber(); });
    collect(std::move(frame));
  };
  constexpr std::size_t total = 60;
  auto picture = std::make_shared<PixelBuffer>(PixelFormat::nv12, frameWidth, frameHeight);
  for (std::size_t k = 0; k < total; ++k) {
    owner.post([&, k] { encoder->encode(picture, k, true, false); });
  }
  completeShuffled(*script, total, [](int, std::size_t) { return deltaSample(3); });
  EXPECT_TRUE(collector.waitFor(total));
  owner.runSync([&] { encoder.reset(); });
}

}  // namespace
}  // namespace halvorn
