// Encoding a moving 1920x1080 desktop: frames per second and median submission-to-frame
// latency of the banded encoder with 1 to 4 bands (at most two frames in flight, as the
// host runs it), beside one x265 encoder over the whole frame with its own frame threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "BenchFigures.h"
#include "HalvornHostKit/encode/VideoEncoder.h"
#include "HalvornHostKit/encode/X265BandSession.h"

namespace {

using halvorn::bench::median;

using halvorn::PixelBuffer;
using halvorn::PixelBufferRef;
using halvorn::PixelFormat;
using Clock = std::chrono::steady_clock;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr std::int64_t kbps = 20000;
constexpr int distinctPictures = 16;
constexpr int framesPerRun = 240;

// Text lines that scroll by two rows a frame, and a window that moves across them.
PixelBufferRef desktop(int frame) {
  auto b = std::make_shared<PixelBuffer>(PixelFormat::nv12, width, height);
  const int windowX = 200 + frame * 23 % 800;
  const int windowY = 100 + frame * 11 % 400;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = b->row(0, y);
    const int line = (y + 2 * frame) % 18;
    for (int x = 0; x < width; ++x) {
      int luma = 235;
      if (line < 10 && (x / 7 + (y + 2 * frame) / 18) % 9 < 6 && ((x * 31 + y * 17) / 3) % 5 < 3) luma = 40;
      if (x >= windowX && x < windowX + 700 && y >= windowY && y < windowY + 450) {
        luma = 60 + ((x - windowX) * 3 + (y - windowY)) % 120;
      }
      row[x] = static_cast<std::uint8_t>(luma);
    }
  }
  for (int y = 0; y < height / 2; ++y) {
    std::uint8_t* row = b->row(1, y);
    for (int x = 0; x < width / 2; ++x) {
      const bool inWindow =
          2 * x >= windowX && 2 * x < windowX + 700 && 2 * y >= windowY && 2 * y < windowY + 450;
      row[2 * x] = static_cast<std::uint8_t>(inWindow ? 100 : 128);
      row[2 * x + 1] = static_cast<std::uint8_t>(inWindow ? 150 : 128);
    }
  }
  return b;
}

const std::vector<PixelBufferRef>& pictures() {
  static const std::vector<PixelBufferRef> all = [] {
    std::vector<PixelBufferRef> list;
    for (int i = 0; i < distinctPictures; ++i) list.push_back(desktop(i));
    return list;
  }();
  return all;
}

void report(benchmark::State& state, int frames, double seconds, const std::vector<double>& latencies) {
  state.counters["fps"] = frames / seconds;
  state.counters["median_ms"] = median(latencies) * 1000;
}

// The host's encoder; pictures are offered as fast as it accepts them.
void bandedEncoder(benchmark::State& state) {
  const auto bands = state.range(0);
  const auto& input = pictures();
  for (auto _ : state) {
    halvorn::VideoEncoder encoder(width, height, halvorn::Chroma::yuv420, kbps, 0, bands);
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    encoder.onFrame = [&](halvorn::EncodedFrame) {
      std::lock_guard lock(mutex);
      ++done;
      changed.notify_all();
    };
    encoder.onDropped = [&] {
      std::lock_guard lock(mutex);
      ++done;
      changed.notify_all();
    };
    std::vector<double> latencies;
    const auto start = Clock::now();
    for (int submitted = 0; submitted < framesPerRun;) {
      if (encoder.encode(input[static_cast<std::size_t>(submitted % distinctPictures)],
                         static_cast<halvorn::HostTime>(submitted + 1), submitted == 0, false)) {
        ++submitted;
        continue;
      }
      std::unique_lock lock(mutex);
      const int seen = done;
      changed.wait(lock, [&] { return done != seen; });
    }
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return done >= framesPerRun; });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    latencies = encoder.takeEncodeTimes();
    report(state, framesPerRun, seconds, latencies);
  }
}

// One x265 encoder over the whole frame, with frame threads and a full worker pool; up to
// eight pictures in flight so that its pipeline stays full.
void wholeFrameX265(benchmark::State& state) {
  const auto& input = pictures();
  for (auto _ : state) {
    halvorn::BandSessionSettings settings;
    settings.width = width;
    settings.height = height;
    settings.rate = halvorn::bandRate(kbps, 1);
    settings.frameThreads = 0;
    auto session = halvorn::X265BandSession::make(settings);
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    std::vector<double> latencies;
    std::map<int, Clock::time_point> started;
    const auto start = Clock::now();
    auto lastDone = start;
    for (int submitted = 0; submitted < framesPerRun; ++submitted) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return submitted - done < 8; });
        started[submitted] = Clock::now();
      }
      auto view = halvorn::makeBandView(input[static_cast<std::size_t>(submitted % distinctPictures)], width,
                                        height, halvorn::Chroma::yuv420, {0, height});
      halvorn::BandFrameOptions options;
      options.forceKeyframe = submitted == 0;
      session->submit(*view, options, [&, submitted](std::optional<halvorn::CompressedSample>) {
        std::lock_guard lock(mutex);
        lastDone = Clock::now();
        latencies.push_back(std::chrono::duration<double>(lastDone - started[submitted]).count());
        ++done;
        changed.notify_all();
      });
      // x265 holds the last pictures in its frame threads until more arrive; the run ends
      // with the frames it has given back.
    }
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(2), [&] { return done >= framesPerRun; });
    const double seconds = std::chrono::duration<double>(lastDone - start).count();
    report(state, done, seconds, latencies);
    lock.unlock();
    session.reset();
  }
}

}  // namespace

BENCHMARK(bandedEncoder)->DenseRange(1, 4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(wholeFrameX265)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
