// Capture cost of one 1920x1080 frame: the MIT-SHM grab, then the conversion to each output
// format. Needs an X server on $DISPLAY with a screen of at least 1920x1080.
#include <benchmark/benchmark.h>

#include "HalvornHostKit/capture/CaptureDisplays.h"
#include "HalvornHostKit/capture/FrameConverter.h"
#include "HalvornHostKit/capture/ScreenGrabber.h"

namespace halvorn {
namespace {

constexpr int benchWidth = 1920;
constexpr int benchHeight = 1080;
const Monitor benchArea{0, "bench", 0, 0, benchWidth, benchHeight, true};

std::unique_ptr<ScreenGrabber> makeGrabber(benchmark::State& state) {
  try {
    auto grabber = std::make_unique<ScreenGrabber>(std::string{}, benchArea, false);
    if (grabber->width() != benchWidth || grabber->height() != benchHeight) {
      state.SkipWithError("the X screen is smaller than 1920x1080");
      return nullptr;
    }
    return grabber;
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return nullptr;
  }
}

void grab(benchmark::State& state) {
  auto grabber = makeGrabber(state);
  if (!grabber) return;
  for (auto _ : state) benchmark::DoNotOptimize(grabber->grab());
  state.counters["shm"] = grabber->usesSharedMemory() ? 1 : 0;
}

// Grab plus conversion: what one delivered frame costs the capture queue.
void grabAndConvert(benchmark::State& state, PixelFormat format, double scale) {
  auto grabber = makeGrabber(state);
  if (!grabber) return;
  FrameConverter converter;
  const PixelSize output = scaledSize(benchWidth, benchHeight, scale);
  for (auto _ : state) {
    auto image = grabber->grab();
    benchmark::DoNotOptimize(
        converter.convert(image->data, image->stride, image->width, image->height, format, output));
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(grab)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(grabAndConvert, bgra, PixelFormat::bgra, 1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(grabAndConvert, nv12, PixelFormat::nv12, 1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(grabAndConvert, nv24, PixelFormat::nv24, 1.0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(grabAndConvert, nv12_scaled_0_75, PixelFormat::nv12, 0.75)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace halvorn

BENCHMARK_MAIN();
