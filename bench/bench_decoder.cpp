// Decoding and compositing a 1920x1080 stream on the client, whole or in four bands: frames
// per second when frames are handed over as fast as the decoder lets them wait, and the time
// from decode() to the composed picture when each frame waits for the one before.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "HalvornStream/media/FrameDecoder.h"
#include "support/HevcTestFrames.h"

namespace {

using namespace halvorn;
using Clock = std::chrono::steady_clock;

constexpr int width = 1920;
constexpr int frameCount = 30;
constexpr std::size_t inFlight = FrameDecoder::largestPending - 2;
// Bands other than the last stay a multiple of 16 rows high, as the host cuts them.
const std::map<int, std::vector<int>> bandHeights{{1, {1080}}, {4, {272, 272, 272, 264}}};

// The encoded frames for one band layout, made once: x265 is slow at this size.
const std::vector<EncodedFrame>& framesFor(int bands) {
  static std::map<int, std::vector<EncodedFrame>> made;
  auto& frames = made[bands];
  if (!frames.empty()) return frames;
  std::vector<testing::HevcTestStream> streams;
  int base = 16;
  for (int height : bandHeights.at(bands)) {
    streams.push_back(testing::makeHevcTestStream(width, height, frameCount, false, base));
    base += 20;
  }
  for (int i = 0; i < frameCount; ++i) {
    frames.push_back(
        testing::hevcTestFrame(streams, static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)));
  }
  return frames;
}

// Counts composed pictures, whatever thread they come from.
struct Pictures {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t count = 0;
  int height = 0;

  void add(const PixelBuffer& picture) {
    std::lock_guard lock(mutex);
    ++count;
    height = picture.height();
    changed.notify_all();
  }
  bool waitFor(std::size_t wanted) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return count >= wanted; });
  }
};

std::shared_ptr<FrameDecoder> makeDecoder(Pictures& pictures) {
  auto decoder = FrameDecoder::make(true);
  decoder->onImage = [&pictures](PixelBufferRef picture, const EncodedFrame&) { pictures.add(*picture); };
  return decoder;
}

void decodeThroughput(benchmark::State& state) {
  const auto& frames = framesFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Pictures pictures;
    auto decoder = makeDecoder(pictures);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // The frame decoder lets only so many banded frames wait for their bands.
      if (i >= inFlight && !pictures.waitFor(i - inFlight + 1)) break;
      decoder->decode(frames[i]);
    }
    if (!pictures.waitFor(frames.size())) state.SkipWithError("pictures missing");
    if (pictures.height != 1080) state.SkipWithError("wrong picture height");
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * frameCount, benchmark::Counter::kIsRate);
}
BENCHMARK(decodeThroughput)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void decodeLatency(benchmark::State& state) {
  const auto& frames = framesFor(static_cast<int>(state.range(0)));
  std::vector<double> latencies;
  for (auto _ : state) {
    Pictures pictures;
    auto decoder = makeDecoder(pictures);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto start = Clock::now();
      decoder->decode(frames[i]);
      if (!pictures.waitFor(i + 1)) {
        state.SkipWithError("picture missing");
        break;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
  }
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
}
BENCHMARK(decodeLatency)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
