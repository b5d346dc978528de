// Picture quality of the host's banded x265 encoder on a busy 1920x1080 desktop: the terminal
// page of coloured glyphs scrolling upwards 8 px a frame at 60 fps, with some frames torn (a
// capture that caught the X server mid-copy: top rows at the new offset, bottom rows at the
// old) and some steps of 16 or 24 px (frames the host skipped), at fixed seeded places.
// Each BGRA frame goes through the host's converter to nv12 and into the encoder at 1 and 2
// bands and fixed rates, with the capture times of a 60 fps stream and at most two frames in
// flight; frames are fed as fast as the encoder takes them, as this measures quality and not
// speed. Every frame is decoded and composed by the client's frame decoder and compared with
// the nv12 picture submitted. After a first second (the keyframe and the quantizer settling)
// it prints the mean and 5th-percentile Y' PSNR, the mean Cb and Cr PSNR, the bit rate
// produced, the largest frame in bytes and in per-frame budgets (rate / 60), the share of
// frames above four budgets, and the frames the encoder dropped or the decoder never showed.
// Needs no X server. HALVORN_QUALITY_FRAMES names a file to append every frame's figures to.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "BenchFigures.h"
#include "HalvornHostKit/capture/FrameConverter.h"
#include "HalvornHostKit/encode/VideoEncoder.h"
#include "HalvornStream/media/FrameDecoder.h"
#include "TextPage.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int framesPerSecond = 60;
constexpr HostTime frameInterval = nanosecondsPerSecond / framesPerSecond;
constexpr HostTime firstCaptureTime = nanosecondsPerSecond;
constexpr int streamFrames = 6 * framesPerSecond;
// The keyframe and the quantizer finding the content's level are left out of the figures.
constexpr int warmUpFrames = framesPerSecond;
constexpr int scrollStep = 8;
// A frame the host skipped shows the screen two or three steps on.
constexpr int skippedSteps[] = {2 * scrollStep, 3 * scrollStep};
constexpr unsigned skipPercent = 5;
constexpr unsigned tornPercent = 6;
constexpr std::uint32_t scheduleSeed = 31;
// A frame above this many per-frame budgets is a burst the pacing has to absorb.
constexpr double largeFrameBudgets = 4;
constexpr auto decodeDeadline = 10s;

// Where the page stands in one captured frame: rows above `tornAt` show it at `offset`, the
// rest at `previous` (all rows at `offset` when `tornAt` is the height).
struct ScreenStep {
  int offset = 0;
  int previous = 0;
  int tornAt = height;
};

std::vector<ScreenStep> scrollSchedule() {
  std::mt19937 random(scheduleSeed);
  std::vector<ScreenStep> steps(streamFrames);
  for (std::size_t i = 1; i < steps.size(); ++i) {
    int step = scrollStep;
    if (random() % 100 < skipPercent) step = skippedSteps[random() % std::size(skippedSteps)];
    steps[i].previous = steps[i - 1].offset;
    steps[i].offset = (steps[i].previous + step) % height;
    // A tear keeps a few rows of either screen.
    if (random() % 100 < tornPercent) steps[i].tornAt = 16 + static_cast<int>(random() % (height - 32));
  }
  return steps;
}

// The screen of one step, scrolled upwards: screen row y shows page row y + offset, wrapping.
void drawStep(const std::vector<std::uint8_t>& page, const ScreenStep& step,
              std::vector<std::uint8_t>& screen) {
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    const int pageRow = (y + (y < step.tornAt ? step.offset : step.previous)) % height;
    std::memcpy(&screen[static_cast<std::size_t>(y) * rowBytes],
                &page[static_cast<std::size_t>(pageRow) * rowBytes], rowBytes);
  }
}

struct PlanePsnr {
  double y = 0;
  double cb = 0;
  double cr = 0;
  std::vector<double> bandY;  // Y' of each band's rows
};

// Squared differences of the Y' rows `from` to `to`.
double lumaError(const PixelBuffer& expected, const PixelBuffer& decoded, int from, int to) {
  double error = 0;
  for (int row = from; row < to; ++row) {
    const std::uint8_t* a = expected.row(0, row);
    const std::uint8_t* b = decoded.row(0, row);
    std::int64_t sum = 0;
    for (int x = 0; x < expected.width(); ++x) sum += (a[x] - b[x]) * (a[x] - b[x]);
    error += static_cast<double>(sum);
  }
  return error;
}

// Both pictures nv12 of the same size.
std::optional<PlanePsnr> psnr(const PixelBuffer& expected, const PixelBuffer& decoded,
                              const std::vector<BandRect>& bands) {
  if (expected.format() != PixelFormat::nv12 || decoded.format() != PixelFormat::nv12 ||
      expected.width() != decoded.width() || expected.height() != decoded.height()) {
    return std::nullopt;
  }
  PlanePsnr result;
  double y = 0;
  for (const BandRect& band : bands) {
    const double error = lumaError(expected, decoded, band.top, band.top + band.height);
    result.bandY.push_back(bench::psnr(error, static_cast<double>(expected.width()) * band.height));
    y += error;
  }
  double cb = 0;
  double cr = 0;
  const int chromaWidth = planeWidth(PixelFormat::nv12, 1, expected.width());
  const int chromaHeight = planeHeight(PixelFormat::nv12, 1, expected.height());
  for (int row = 0; row < chromaHeight; ++row) {
    const std::uint8_t* a = expected.row(1, row);
    const std::uint8_t* b = decoded.row(1, row);
    std::int64_t sumCb = 0;
    std::int64_t sumCr = 0;
    for (int x = 0; x < 2 * chromaWidth; x += 2) {
      sumCb += (a[x] - b[x]) * (a[x] - b[x]);
      sumCr += (a[x + 1] - b[x + 1]) * (a[x + 1] - b[x + 1]);
    }
    cb += static_cast<double>(sumCb);
    cr += static_cast<double>(sumCr);
  }
  const double chromaSamples = static_cast<double>(chromaWidth) * chromaHeight;
  result.y = bench::psnr(y, static_cast<double>(expected.width()) * expected.height());
  result.cb = bench::psnr(cb, chromaSamples);
  result.cr = bench::psnr(cr, chromaSamples);
  return result;
}

std::size_t frameBytes(const EncodedFrame& frame) {
  std::size_t bytes = frame.data.size();
  for (const auto& set : frame.parameterSets) bytes += set.size();
  if (frame.parts) {
    for (const auto& part : *frame.parts) {
      bytes += part.data.size();
      for (const auto& set : part.parameterSets) bytes += set.size();
    }
  }
  return bytes;
}

struct FrameResult {
  std::optional<std::size_t> bytes;  // none: dropped by the encoder
  std::optional<PlanePsnr> quality;  // none: never shown by the decoder
};

// What the encoder's and the decoder's threads hand to the bench's own.
struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<EncodedFrame> encoded;
  int dropped = 0;
  int finished = 0;  // encoded or dropped
  int shown = 0;
  int mismatched = 0;                                            // decoded pictures of another format or size
  std::map<HostTime, std::pair<int, PixelBufferRef>> submitted;  // by capture time: index, picture
  std::vector<FrameResult> results = std::vector<FrameResult>(streamFrames);

  template <class Predicate>
  bool waitUntil(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, decodeDeadline, [&] { return done(); });
  }
};

int indexOf(HostTime captureTime) {
  return static_cast<int>((captureTime - firstCaptureTime) / frameInterval);
}

void shown(Exchange& exchange, const PixelBufferRef& picture, const EncodedFrame& frame,
           const std::vector<BandRect>& bands) {
  std::pair<int, PixelBufferRef> entry;
  {
    std::lock_guard lock(exchange.mutex);
    const auto found = exchange.submitted.find(frame.captureTime);
    if (found == exchange.submitted.end()) return;
    entry = std::move(found->second);
    exchange.submitted.erase(found);
  }
  const auto quality = psnr(*entry.second, *picture, bands);
  std::lock_guard lock(exchange.mutex);
  if (quality) {
    exchange.results[static_cast<std::size_t>(entry.first)].quality = quality;
  } else {
    ++exchange.mismatched;
  }
  ++exchange.shown;
  exchange.changed.notify_all();
}

void report(benchmark::State& state, const Exchange& exchange, std::int64_t kbps) {
  std::vector<double> lumas;
  double cb = 0;
  double cr = 0;
  std::size_t totalBytes = 0;
  std::size_t largest = 0;
  int coded = 0;
  int large = 0;
  int missing = 0;
  int unshown = 0;
  const double budget = static_cast<double>(kbps) * 1000 / 8 / framesPerSecond;
  for (std::size_t i = warmUpFrames; i < exchange.results.size(); ++i) {
    const FrameResult& result = exchange.results[i];
    if (!result.bytes) {
      ++missing;
      continue;
    }
    ++coded;
    totalBytes += *result.bytes;
    largest = std::max(largest, *result.bytes);
    if (static_cast<double>(*result.bytes) > largeFrameBudgets * budget) ++large;
    if (!result.quality) {
      ++unshown;
      continue;
    }
    lumas.push_back(result.quality->y);
    cb += result.quality->cb;
    cr += result.quality->cr;
  }
  const double measuredSeconds = static_cast<double>(streamFrames - warmUpFrames) / framesPerSecond;
  double meanLuma = 0;
  for (double value : lumas) meanLuma += value;
  const double count = std::max<double>(1, static_cast<double>(lumas.size()));
  state.counters["psnr_y_db"] = meanLuma / count;
  state.counters["psnr_y_p5_db"] = bench::percentile(lumas, 0.05);
  state.counters["psnr_cb_db"] = cb / count;
  state.counters["psnr_cr_db"] = cr / count;
  state.counters["mbps"] = static_cast<double>(totalBytes) * 8 / measuredSeconds / 1e6;
  state.counters["largest_kb"] = static_cast<double>(largest) / 1000;
  state.counters["largest_budgets"] = static_cast<double>(largest) / budget;
  state.counters["over_4_budgets_pct"] = coded > 0 ? 100.0 * large / coded : 0;
  state.counters["dropped"] = missing;
  state.counters["unshown"] = unshown;
  if (exchange.mismatched > 0) state.SkipWithError("decoded pictures of another format or size");
}

// One line per frame, appended to the file named by HALVORN_QUALITY_FRAMES, for finding
// which frames are the worst and in which band.
void writeFrames(std::int64_t bands, std::int64_t kbps, const std::vector<ScreenStep>& steps,
                 const std::vector<FrameResult>& results) {
  const char* path = std::getenv("HALVORN_QUALITY_FRAMES");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const int step = (steps[i].offset - steps[i].previous + height) % height;
    out << bands << ' ' << kbps << ' ' << i << " step=" << step << " torn=" << (steps[i].tornAt < height)
        << " bytes=" << (results[i].bytes ? static_cast<long long>(*results[i].bytes) : -1);
    if (const auto& quality = results[i].quality) {
      out << " y=" << quality->y << " cb=" << quality->cb << " cr=" << quality->cr << " bands_y=";
      for (double band : quality->bandY) out << band << ',';
    }
    out << '\n';
  }
}

void quality(benchmark::State& state) {
  const auto bands = state.range(0);
  const std::int64_t kbps = state.range(1);
  const std::vector<ScreenStep> steps = scrollSchedule();
  const std::vector<std::uint8_t> page = bench::bgraPixels(bench::textPage(width, height));
  std::vector<std::uint8_t> screen(page.size());
  for (auto _ : state) {
    Exchange exchange;
    FrameConverter converter(FrameConverter::Quality::fast);
    VideoEncoder encoder(width, height, Chroma::yuv420, kbps, 0, bands);
    auto decoder = FrameDecoder::make(true);
    decoder->onImage = [&exchange, &encoder](PixelBufferRef picture, const EncodedFrame& frame) {
      shown(exchange, picture, frame, encoder.bandList());
    };
    encoder.onFrame = [&exchange](EncodedFrame frame) {
      std::lock_guard lock(exchange.mutex);
      exchange.encoded.push_back(std::move(frame));
      ++exchange.finished;
      exchange.changed.notify_all();
    };
    encoder.onDropped = [&exchange] {
      std::lock_guard lock(exchange.mutex);
      ++exchange.dropped;
      ++exchange.finished;
      exchange.changed.notify_all();
    };
    int decoding = 0;
    bool stalled = false;
    // Hands the frames the encoder finished to the decoder, keeping fewer banded frames
    // waiting for their bands than the decoder allows.
    const auto decodeFinished = [&] {
      std::deque<EncodedFrame> frames;
      {
        std::lock_guard lock(exchange.mutex);
        frames.swap(exchange.encoded);
      }
      for (auto& frame : frames) {
        exchange.results[static_cast<std::size_t>(indexOf(frame.captureTime))].bytes = frameBytes(frame);
        const int ahead = decoding - static_cast<int>(FrameDecoder::largestPending) / 2;
        if (!exchange.waitUntil([&] { return exchange.shown >= ahead; })) stalled = true;
        decoder->decode(frame);
        ++decoding;
      }
    };
    for (int i = 0; i < streamFrames && !stalled; ++i) {
      drawStep(page, steps[static_cast<std::size_t>(i)], screen);
      PixelBufferRef picture = converter.convert(screen.data(), width * 4, width, height, PixelFormat::nv12,
                                                 PixelSize{width, height});
      const HostTime captureTime = firstCaptureTime + static_cast<HostTime>(i) * frameInterval;
      {
        std::lock_guard lock(exchange.mutex);
        exchange.submitted[captureTime] = {i, picture};
      }
      for (;;) {
        int finished = 0;
        {
          std::lock_guard lock(exchange.mutex);
          finished = exchange.finished;
        }
        if (encoder.encode(picture, captureTime, i == 0, false)) break;
        if (!exchange.waitUntil([&] { return exchange.finished != finished; })) stalled = true;
        decodeFinished();
        if (stalled) break;
      }
      decodeFinished();
    }
    if (!exchange.waitUntil([&] { return exchange.finished >= streamFrames; })) stalled = true;
    decodeFinished();
    // A frame the decoder dropped is never shown: the wait ends at the deadline, and what was
    // shown still counts.
    exchange.waitUntil([&] { return exchange.shown >= decoding; });
    {
      std::lock_guard lock(exchange.mutex);
      report(state, exchange, kbps);
      writeFrames(bands, kbps, steps, exchange.results);
    }
    if (stalled) state.SkipWithError("the encoder or the decoder stopped answering");
  }
}

void rates(benchmark::internal::Benchmark* family) {
  for (int bands : {1, 2}) {
    for (int kbps : {8000, 12000, 20000}) family->Args({bands, kbps});
  }
}
BENCHMARK(quality)
    ->Apply(rates)
    ->ArgNames({"bands", "kbps"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace halvorn

int main(int argc, char** argv) {
  std::printf("load average: %s (other builds share this machine; it moves the time, not the figures)\n",
              halvorn::bench::loadAverage().c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
