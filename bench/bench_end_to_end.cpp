// The whole stream of a 1920x1080 desktop that scrolls without pause, in one process: the X
// screen captured and encoded by the host server, sent over loopback UDP (directly, or
// through the lossy relay dropping 1 % or 5 % of the datagrams each way), assembled, decoded
// and composed by the stream client. Over 5 s of capture time it prints the pictures composed
// per second, the time from capture to the composed picture (median, 99th percentile; the
// client's clock mapped onto the host's as a device does, and offset_error_ms is what that
// mapping adds, both ends reading one clock here), the bit rate both ends report, the host's
// CPU per frame it numbered and the client's per frame composed, the share of the numbered
// frames composed within 100 ms of capture, and the height the host streams at.
// Two desktops: soft gradients scrolled sideways, which code small, and a busy one, a
// terminal full of coloured text-like glyphs scrolling upwards, which codes at the rates of a
// real terminal or browser scrolling at 1080p60 and is where the costs lie. The busy one runs
// in one band and in the band count the host picks on this machine.
// Beside them, the busy desktop captured and coded by ffmpeg's x11grab and libx265 at their
// fastest, the common way to stream a screen, which it runs as a child process when installed.
// Needs an X server on $DISPLAY with a 1920x1080 screen, which it draws on. HALVORN_BANDS
// sets the band count as for the host.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "HalvornHostKit/capture/FrameConverter.h"
#include "HalvornHostKit/encode/VideoEncoder.h"
#include "TextPage.h"
#include "support/ChildProcess.h"
#include "support/ScreenPictures.h"
#include "support/StreamRig.h"

namespace halvorn {
namespace {

using bench::percentile;

using namespace std::chrono_literals;
using testing::ComposedPicture;
using testing::StreamRig;
using testing::StreamRigOptions;

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;
// The desktop scrolls at the host's frame rate, or as fast as the X server takes it.
constexpr int framesPerSecond = 60;
constexpr auto frameInterval = std::chrono::microseconds(1'000'000 / framesPerSecond);
constexpr int scrollPerFrame = 8;
// The busy desktop moves half a text row a frame: new glyphs enter at the bottom every frame
// and no block of the picture keeps its place.
constexpr int textScrollPerFrame = 8;
// Past slow start: the first seconds carry the rate ramp and its scale changes.
constexpr auto warmUp = 2s;
constexpr std::chrono::milliseconds measuredTime = 5s;
constexpr auto firstPictureDeadline = 20s;
// A frame composed more than this after its capture counts as late: six frame intervals at
// 60 fps, where a dragged window visibly trails the pointer.
constexpr double onTimeMs = 100;
// Frames captured at the end of the window still have this long to be composed.
constexpr auto lateFrames = std::chrono::milliseconds(static_cast<int>(onTimeMs)) + 400ms;
constexpr std::uint32_t relaySeed = 7;

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// Host and client share this process, each on threads of its own, and are told apart by
// thread name: a thread inherits the name of the thread that starts it, so the host queue's
// socket reader, the encoder's band workers and x265's pools are "halvorn.host…", the capture
// queue and its converter threads "halvorn.capture"; the client's queue and its socket reader
// are "halvorn.stream…", the decoder queues and libavcodec's threads "halvorn.decode". The
// drawing thread, the relay and the bench's own thread count for neither side. Two programs
// would need pairing through a terminal and would still hide the X server's share, which is
// left out here too. Threads are read every 50 ms, as the encoder's threads end whenever the
// host changes its capture scale; what a thread used after its last reading has no name left and is
// printed as unattributed.
enum class Side { host, client, other };

Side sideOf(const std::string& name) {
  const auto startsWith = [&name](const char* prefix) { return name.rfind(prefix, 0) == 0; };
  if (startsWith("halvorn.host") || startsWith("halvorn.capture")) return Side::host;
  if (startsWith("halvorn.stream") || startsWith("halvorn.decode")) return Side::client;
  return Side::other;
}

struct ThreadTimes {
  std::string name;
  double seconds = 0;
};

// utime + stime of a /proc stat line, in seconds, and the name between its parentheses.
std::optional<ThreadTimes> parseStat(const std::string& line) {
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // After the name: state is the 3rd field of the line, utime the 14th, stime the 15th.
  constexpr int fieldsBeforeUtime = 11;
  for (int i = 0; i < fieldsBeforeUtime && rest >> field; ++i) {
  }
  unsigned long long user = 0;
  unsigned long long system = 0;
  if (!(rest >> user >> system)) return std::nullopt;
  static const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
  return ThreadTimes{line.substr(open + 1, close - open - 1),
                     static_cast<double>(user + system) / ticksPerSecond};
}

std::optional<ThreadTimes> readStat(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  return parseStat(line);
}

struct CpuSnapshot {
  std::map<std::string, ThreadTimes> threads;  // by thread id
  double process = 0;
};

// The threads of a process, by default this one.
CpuSnapshot cpuSnapshot(const std::filesystem::path& process = "/proc/self") {
  CpuSnapshot snapshot;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(process / "task", error)) {
    auto times = readStat(task.path() / "stat");
    if (!times) continue;
    // The scheduler's own count is in nanoseconds, where stat counts 10 ms ticks.
    std::ifstream schedstat(task.path() / "schedstat");
    unsigned long long onCpu = 0;
    if (schedstat >> onCpu) times->seconds = static_cast<double>(onCpu) / 1e9;
    snapshot.threads[task.path().filename().string()] = *times;
  }
  if (auto times = readStat(process / "stat")) snapshot.process = times->seconds;
  return snapshot;
}

// A later snapshot over an earlier one: a thread that has ended since keeps what it had used
// at the earlier one.
void mergeSnapshot(CpuSnapshot& merged, CpuSnapshot later) {
  for (auto& [id, times] : later.threads) merged.threads[id] = std::move(times);
  merged.process = later.process;
}

// Snapshots taken every `interval` for `duration`, merged.
CpuSnapshot cpuSampledOver(std::chrono::milliseconds duration) {
  constexpr auto interval = 50ms;
  const auto until = std::chrono::steady_clock::now() + duration;
  CpuSnapshot merged;
  for (;;) {
    std::this_thread::sleep_until(std::min(until, std::chrono::steady_clock::now() + interval));
    mergeSnapshot(merged, cpuSnapshot());
    if (std::chrono::steady_clock::now() >= until) return merged;
  }
}

struct CpuUse {
  double host = 0;
  double client = 0;
  double unattributed = 0;
  double process = 0;
  double threads = 0;  // every thread read, whatever its name
};

CpuUse cpuBetween(const CpuSnapshot& before, const CpuSnapshot& after) {
  CpuUse use;
  double named = 0;
  for (const auto& [id, times] : after.threads) {
    const auto earlier = before.threads.find(id);
    const double used = times.seconds - (earlier != before.threads.end() ? earlier->second.seconds : 0);
    named += used;
    switch (sideOf(times.name)) {
      case Side::host:
        use.host += used;
        break;
      case Side::client:
        use.client += used;
        break;
      case Side::other:
        break;
    }
  }
  use.threads = named;
  use.process = after.process - before.process;
  use.unattributed = std::max(0.0, use.process - named);
  return use;
}

enum class Content { gradients = 0, busy = 1, still = 2 };

// Scrolls the known picture across the whole screen at the host's frame rate until
// destroyed. The picture is put on the X server once, three screens wide (one period of its
// gradients, then the first screen again), so each step is one copy inside the server: the
// screen moves the way a scrolled desktop does, and the single-threaded server keeps time for
// the capture, which a whole new picture sent every frame would take from it.
class Scroller {
 public:
  explicit Scroller(Content content) : content_(content), thread_([this] { run(); }) {}
  ~Scroller() {
    stop_ = true;
    thread_.join();
  }
  Scroller(const Scroller&) = delete;
  Scroller& operator=(const Scroller&) = delete;

  std::uint64_t steps() const { return steps_; }
  bool failed() const { return failed_; }

  // Where the busy page stood after each step: the time the server had drawn it, and the
  // page row at the top of the screen.
  struct Step {
    HostTime drawnAt = 0;
    int offset = 0;
  };
  std::vector<Step> stepsDrawn() const {
    std::lock_guard lock(stepsMutex_);
    return drawn_;
  }

 private:
  static constexpr int screens = 3;
  static constexpr int period = 2 * screenWidth;  // the gradients repeat after two screens
  static constexpr int rowsPerRequest = 16;       // well under the core protocol's request size

  struct Connection {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    ~Connection() { xcb_disconnect(connection); }
    bool ok() const { return xcb_connection_has_error(connection) == 0; }
    // Every request before it has been handled.
    void roundTrip() const {
      std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }
  };

  static void put(const Connection& x, xcb_pixmap_t pixmap, xcb_gcontext_t gc, std::uint8_t depth,
                  const testing::RgbPicture& picture, int left, int atTop = 0) {
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(picture.width) * rowsPerRequest * 4);
    for (int top = 0; top < picture.height; top += rowsPerRequest) {
      const int rows = std::min(rowsPerRequest, picture.height - top);
      const std::size_t pixels = static_cast<std::size_t>(picture.width) * rows;
      const std::uint8_t* source = &picture.rgb[static_cast<std::size_t>(top) * picture.width * 3];
      for (std::size_t i = 0; i < pixels; ++i) {
        strip[i * 4] = source[i * 3 + 2];
        strip[i * 4 + 1] = source[i * 3 + 1];
        strip[i * 4 + 2] = source[i * 3];
        strip[i * 4 + 3] = 0;
      }
      xcb_put_image(x.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc,
                    static_cast<std::uint16_t>(picture.width), static_cast<std::uint16_t>(rows),
                    static_cast<std::int16_t>(left), static_cast<std::int16_t>(atTop + top), 0, depth,
                    static_cast<std::uint32_t>(pixels * 4), strip.data());
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "bench.draw");
    const Connection x;
    if (!x.ok()) {
      failed_ = true;
      return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x.connection)).data;
    const xcb_pixmap_t pixmap = xcb_generate_id(x.connection);
    const bool busy = content_ != Content::gradients;
    // The text page twice, one below the other, scrolled upwards; the gradients side by side.
    xcb_create_pixmap(x.connection, screen->root_depth, pixmap, screen->root,
                      busy ? screenWidth : screens * screenWidth, busy ? 2 * screenHeight : screenHeight);
    const xcb_gcontext_t gc = xcb_generate_id(x.connection);
    xcb_create_gc(x.connection, gc, pixmap, 0, nullptr);
    if (busy) {
      const testing::RgbPicture page = bench::textPage(screenWidth, screenHeight);
      put(x, pixmap, gc, screen->root_depth, page, 0, 0);
      put(x, pixmap, gc, screen->root_depth, page, 0, screenHeight);
    } else {
      const testing::KnownPicture known(screenWidth, screenHeight);
      for (int i = 0; i < screens; ++i) {
        put(x, pixmap, gc, screen->root_depth, known.at(i * screenWidth % period, 0), i * screenWidth);
      }
    }
    if (content_ == Content::still) {
      // The page once, then nothing moves.
      xcb_copy_area(x.connection, pixmap, screen->root, gc, 0, 0, 0, 0, screenWidth, screenHeight);
      x.roundTrip();
      while (!stop_ && x.ok()) std::this_thread::sleep_for(50ms);
    }
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t step = 1; !stop_ && x.ok() && content_ != Content::still; ++step) {
      if (busy) {
        const auto offset = static_cast<std::int16_t>(step * textScrollPerFrame % screenHeight);
        xcb_copy_area(x.connection, pixmap, screen->root, gc, 0, offset, 0, 0, screenWidth, screenHeight);
      } else {
        const auto offset = static_cast<std::int16_t>(step * scrollPerFrame % period);
        xcb_copy_area(x.connection, pixmap, screen->root, gc, offset, 0, 0, 0, screenWidth, screenHeight);
      }
      x.roundTrip();
      ++steps_;
      if (busy) {
        std::lock_guard lock(stepsMutex_);
        drawn_.push_back(
            {SystemClock::shared().now(), static_cast<int>(step * textScrollPerFrame % screenHeight)});
      }
      next += frameInterval;
      const auto now = std::chrono::steady_clock::now();
      if (next < now) {
        next = now;  // behind: the next step at once, without a burst to catch up
      } else {
        std::this_thread::sleep_until(next);
      }
    }
    failed_ = !x.ok();
    xcb_free_gc(x.connection, gc);
    xcb_free_pixmap(x.connection, pixmap);
  }

  const Content content_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> steps_{0};
  mutable std::mutex stepsMutex_;
  std::vector<Step> drawn_;
  std::thread thread_;
};

struct Delivery {
  std::uint32_t number = 0;
  HostTime captureTime = 0;
  HostTime composedAt = 0;                      // client clock
  std::optional<HostTime> composedOnHostClock;  // through the client's clock offset
};

// Every composed picture's times, from the decoder's thread.
class Deliveries {
 public:
  void add(const Delivery& delivery) {
    std::lock_guard lock(mutex_);
    all_.push_back(delivery);
  }
  std::vector<Delivery> captured(HostTime from, HostTime until) {
    std::lock_guard lock(mutex_);
    std::vector<Delivery> in;
    for (const auto& d : all_) {
      if (d.captureTime >= from && d.captureTime < until) in.push_back(d);
    }
    return in;
  }

 private:
  std::mutex mutex_;
  std::vector<Delivery> all_;
};

// Every few composed pictures of the busy desktop keep their luma, to be compared with the
// page as it stood when they were captured.
class LumaSamples {
 public:
  static constexpr std::uint32_t every = 6;
  struct Sample {
    HostTime captureTime = 0;
    std::vector<std::uint8_t> luma;  // screenWidth x screenHeight
  };
  void offer(const ComposedPicture& picture) {
    const auto& image = picture.image;
    if (!image || picture.number % every != 0 || image->format() == PixelFormat::bgra ||
        image->width() != screenWidth || image->height() != screenHeight) {
      return;
    }
    Sample sample{picture.captureTime,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(screenWidth) * screenHeight)};
    for (int y = 0; y < screenHeight; ++y) {
      std::memcpy(&sample.luma[static_cast<std::size_t>(y) * screenWidth], image->row(0, y), screenWidth);
    }
    std::lock_guard lock(mutex_);
    samples_.push_back(std::move(sample));
  }
  std::vector<Sample> captured(HostTime from, HostTime until) {
    std::lock_guard lock(mutex_);
    std::vector<Sample> in;
    for (auto& s : samples_) {
      if (s.captureTime >= from && s.captureTime < until) in.push_back(std::move(s));
    }
    return in;
  }

 private:
  std::mutex mutex_;
  std::vector<Sample> samples_;
};

// The page's luma through the host's own conversion.
std::vector<std::uint8_t> pageLuma(const testing::RgbPicture& page) {
  const std::vector<std::uint8_t> bgra = bench::bgraPixels(page);
  FrameConverter converter(FrameConverter::Quality::fast);
  const PixelBufferRef converted = converter.convert(bgra.data(), page.width * 4, page.width, page.height,
                                                     PixelFormat::yuv420p, {page.width, page.height});
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(page.width) * page.height);
  for (int y = 0; y < page.height; ++y) {
    std::memcpy(&luma[static_cast<std::size_t>(y) * page.width], converted->row(0, y), page.width);
  }
  return luma;
}

double lumaPsnr(const std::vector<std::uint8_t>& decoded, const std::vector<std::uint8_t>& page, int offset) {
  double error = 0;
  for (int y = 0; y < screenHeight; ++y) {
    const std::uint8_t* shown = &decoded[static_cast<std::size_t>(y) * screenWidth];
    const std::uint8_t* source = &page[static_cast<std::size_t>((y + offset) % screenHeight) * screenWidth];
    for (int x = 0; x < screenWidth; ++x) {
      const double d = shown[x] - source[x];
      error += d * d;
    }
  }
  return bench::psnr(error, static_cast<double>(screenWidth) * screenHeight);
}

// Each sample against the steps drawn around its capture, the best match counting: the
// capture began after the step it shows was drawn, but the drawing thread notes the time
// only once the server answers.
std::vector<double> samplePsnr(const std::vector<LumaSamples::Sample>& samples,
                               const std::vector<Scroller::Step>& steps) {
  static const std::vector<std::uint8_t> page = pageLuma(bench::textPage(screenWidth, screenHeight));
  constexpr HostTime before = 40'000'000;  // ns
  constexpr HostTime after = 5'000'000;
  std::vector<double> figures;
  for (const auto& sample : samples) {
    double best = 0;
    for (const auto& step : steps) {
      if (step.drawnAt + before < sample.captureTime || step.drawnAt > sample.captureTime + after) continue;
      best = std::max(best, lumaPsnr(sample.luma, page, step.offset));
    }
    if (best > 0) figures.push_back(best);
  }
  return figures;
}

// The band count the host picks for this screen on this machine, read before any rig sets it.
int hostBands() {
  static const auto bands = static_cast<int>(VideoEncoder::recommendedBands(screenWidth, screenHeight));
  return bands;
}

double milliseconds(std::int64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

void endToEnd(benchmark::State& state) {
  const auto content = static_cast<Content>(state.range(0));
  const auto lossPercent = state.range(1);
  const bool oneBand = state.range(2) != 0;
  const auto size = testing::screenSize();
  if (!size) {
    state.SkipWithError("no X server on $DISPLAY");
    return;
  }
  if (*size != std::pair{screenWidth, screenHeight}) {
    state.SkipWithError("the X screen is not 1920x1080");
    return;
  }
  StreamRigOptions options;
  options.bands = oneBand ? 1 : hostBands();
  if (lossPercent > 0) {
    testing::Impairment lossy;
    lossy.loss = static_cast<double>(lossPercent) / 100;
    lossy.seed = relaySeed;
    options.toHost = lossy;
    options.toClient = lossy;
  }
  state.SetLabel(
      std::string(content == Content::busy ? "busy desktop, " : "gradients, ") +
      (lossPercent > 0 ? "relay, " + std::to_string(lossPercent) + " % loss each way" : "loopback") +
      (oneBand ? ", one band" : ", the host's bands"));

  for (auto _ : state) {
    Scroller scroller(content);
    Deliveries deliveries;
    LumaSamples lumaSamples;
    StreamRig rig(options);
    rig.onPicture([&rig, &deliveries, &lumaSamples, content](const ComposedPicture& picture) {
      deliveries.add({picture.number, picture.captureTime, picture.composedAt,
                      rig.hostTimeForClient(picture.composedAt)});
      if (content == Content::busy) lumaSamples.offer(picture);
    });
    if (!rig.waitFor([&] { return rig.pictureCount() > 0 || scroller.failed(); }, firstPictureDeadline) ||
        scroller.failed()) {
      state.SkipWithError(scroller.failed() ? "cannot draw on the X screen" : "no picture arrived");
      return;
    }
    std::this_thread::sleep_for(warmUp);

    const std::size_t hostReports = rig.hostStatistics().size();
    const std::size_t clientReports = rig.clientStatistics().size();
    const std::uint64_t stepsBefore = scroller.steps();
    const CpuSnapshot cpuBefore = cpuSnapshot();
    const HostTime from = SystemClock::shared().now();
    const CpuSnapshot cpuAfter = cpuSampledOver(measuredTime);
    const HostTime until = SystemClock::shared().now();
    const std::uint64_t stepsAfter = scroller.steps();
    const std::size_t hostReportsAfter = rig.hostStatistics().size();
    const std::size_t clientReportsAfter = rig.clientStatistics().size();
    std::this_thread::sleep_for(lateFrames);
    rig.stop();

    const double window = static_cast<double>(until - from) / 1e9;
    const auto frames = deliveries.captured(from, until);
    std::vector<double> latencies;
    std::vector<double> offsetErrors;
    std::size_t onTime = 0;
    std::int64_t lowest = 0;
    std::int64_t highest = 0;
    for (const auto& frame : frames) {
      // Wire numbers wrap; counted from the window's first frame.
      const auto number = static_cast<std::int32_t>(frame.number - frames.front().number);
      lowest = std::min<std::int64_t>(lowest, number);
      highest = std::max<std::int64_t>(highest, number);
      if (!frame.composedOnHostClock) continue;
      const double latency =
          milliseconds(static_cast<std::int64_t>(*frame.composedOnHostClock - frame.captureTime));
      latencies.push_back(latency);
      if (latency <= onTimeMs) ++onTime;
      // Both ends read one clock here, so whatever the mapping adds is its own error.
      offsetErrors.push_back(
          milliseconds(static_cast<std::int64_t>(*frame.composedOnHostClock - frame.composedAt)));
    }
    // Every frame the host numbered in the window, composed or not.
    const auto numbered = frames.empty() ? 0.0 : static_cast<double>(highest - lowest + 1);

    // The once-a-second figures of both ends reported inside the window.
    const auto hostStatistics = rig.hostStatistics();
    std::vector<double> sentMbps;
    std::vector<double> hostFps;
    std::vector<double> kbps;
    std::vector<double> captureMs;
    std::vector<double> encodeMs;
    std::vector<double> pacingMs;
    double skipped = 0;
    for (std::size_t i = hostReports; i < hostReportsAfter; ++i) {
      const auto& report = hostStatistics[i];
      sentMbps.push_back(report.sentMbps);
      hostFps.push_back(report.fps);
      kbps.push_back(report.kbps);
      if (report.captureMs) captureMs.push_back(*report.captureMs);
      if (report.encodeMs) encodeMs.push_back(*report.encodeMs);
      if (report.pacingMs) pacingMs.push_back(*report.pacingMs);
      skipped += static_cast<double>(report.skipped);
    }
    const auto clientStatistics = rig.clientStatistics();
    std::vector<double> receivedMbps;
    for (std::size_t i = clientReports; i < clientReportsAfter; ++i) {
      receivedMbps.push_back(clientStatistics[i].megabitsPerSecond);
    }
    const CpuUse cpu = cpuBetween(cpuBefore, cpuAfter);

    state.counters["bands"] = options.bands;
    if (hostReportsAfter > hostReports)
      state.counters["height"] = hostStatistics[hostReportsAfter - 1].height;
    state.counters["scroll_fps"] = static_cast<double>(stepsAfter - stepsBefore) / window;
    state.counters["fps"] = static_cast<double>(frames.size()) / window;
    state.counters["median_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["on_time_pct"] = numbered > 0 ? 100 * static_cast<double>(onTime) / numbered : 0;
    state.counters["sent_Mbps"] = mean(sentMbps);
    // Where the time goes on the host, medians of its once-a-second figures: capture to the
    // host queue, submitted to coded, coded to the last packet sent; and the rate in force.
    state.counters["host_fps"] = mean(hostFps);
    state.counters["kbps"] = mean(kbps);
    state.counters["capture_ms"] = percentile(captureMs, 0.5);
    state.counters["encode_ms"] = percentile(encodeMs, 0.5);
    state.counters["pacing_ms"] = percentile(pacingMs, 0.5);
    state.counters["skipped"] = skipped;
    state.counters["recv_Mbps"] = mean(receivedMbps);
    state.counters["host_cpu_ms"] = numbered > 0 ? cpu.host * 1000 / numbered : 0;
    state.counters["client_cpu_ms"] =
        frames.empty() ? 0 : cpu.client * 1000 / static_cast<double>(frames.size());
    state.counters["unattributed_cpu_pct"] = cpu.process > 0 ? 100 * cpu.unattributed / cpu.process : 0;
    state.counters["offset_error_ms"] = percentile(offsetErrors, 0.5);
    if (content == Content::busy) {
      // Picture quality: luma PSNR of composed pictures against the page they show.
      const auto psnr = samplePsnr(lumaSamples.captured(from, until), scroller.stepsDrawn());
      state.counters["psnr_y_db"] = mean(psnr);
      state.counters["psnr_y_p5_db"] = percentile(psnr, 0.05);
    }
  }
}

BENCHMARK(endToEnd)
    ->ArgNames({"busy", "loss_pct", "one_band"})
    ->Args({0, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 5, 0})
    ->ArgsProduct({{1}, {0, 1, 5}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A client watching a still busy desktop: after the first picture and its refinements the
// host has nothing to send, and what it still spends (its tick, the capture's look for
// changes, the answers to reports) is printed as a share of one core, beside the client's.
void stillScreen(benchmark::State& state) {
  const auto size = testing::screenSize();
  if (!size || *size != std::pair{screenWidth, screenHeight}) {
    state.SkipWithError("no X server on $DISPLAY with a 1920x1080 screen");
    return;
  }
  StreamRigOptions options;
  options.bands = hostBands();
  state.SetLabel("still busy desktop, loopback, the host's bands");
  constexpr auto settle = 3s;  // the first picture's refinements are done by then
  constexpr auto watched = 10s;
  for (auto _ : state) {
    Scroller still(Content::still);
    Deliveries deliveries;
    StreamRig rig(options);
    rig.onPicture([&deliveries](const ComposedPicture& picture) {
      deliveries.add({picture.number, picture.captureTime, picture.composedAt, std::nullopt});
    });
    if (!rig.waitFor([&] { return rig.pictureCount() > 0 || still.failed(); }, firstPictureDeadline) ||
        still.failed()) {
      state.SkipWithError(still.failed() ? "cannot draw on the X screen" : "no picture arrived");
      return;
    }
    std::this_thread::sleep_for(settle);
    const CpuSnapshot before = cpuSnapshot();
    const HostTime from = SystemClock::shared().now();
    const CpuSnapshot after = cpuSampledOver(watched);
    const HostTime until = SystemClock::shared().now();
    rig.stop();
    const double seconds = static_cast<double>(until - from) / 1e9;
    const CpuUse cpu = cpuBetween(before, after);
    state.counters["host_cpu_pct"] = 100 * cpu.host / seconds;
    state.counters["client_cpu_pct"] = 100 * cpu.client / seconds;
    state.counters["frames"] = static_cast<double>(deliveries.captured(from, until).size());
  }
}

BENCHMARK(stillScreen)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ffmpeg's -progress output: blocks of key=value lines, each closed by a "progress=" line. A
// report also holds ffmpeg's CPU as it arrived, so that frames and CPU cover one window.
class FfmpegProgress {
 public:
  struct Report {
    std::chrono::steady_clock::time_point at;
    std::uint64_t frames = 0;
    std::optional<double> kbps;  // the null muxer reports none
    CpuSnapshot cpu;             // a thread that ended keeps its last figure
  };

  // The process whose threads each report reads.
  void watch(pid_t pid) {
    std::lock_guard lock(mutex_);
    process_ = "/proc/" + std::to_string(pid);
  }

  // From the reading thread. A line ffmpeg words otherwise is left out.
  void onLine(const std::string& line) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) return;
    const std::string_view key(line.data(), equals);
    const std::string_view value(line.data() + equals + 1, line.size() - equals - 1);
    std::lock_guard lock(mutex_);
    if (key == "frame") {
      std::uint64_t frames = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), frames);
      if (error == std::errc{}) frames_ = frames;
    } else if (key == "bitrate") {
      double kbps = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), kbps);
      const bool inKbits =
          error == std::errc{} && std::string_view(end, value.data() + value.size()) == "kbits/s";
      kbps_ = inKbits ? std::optional(kbps) : std::nullopt;
    } else if (key == "progress") {
      if (!process_.empty()) {
        mergeSnapshot(cpu_, cpuSnapshot(process_));
      }
      reports_.push_back({std::chrono::steady_clock::now(), frames_, kbps_, cpu_});
      arrived_.notify_all();
    }
  }

  // The first report that `accept`s, waiting for it until `deadline`.
  std::optional<Report> first(const std::function<bool(const Report&)>& accept,
                              std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    std::optional<Report> found;
    std::size_t seen = 0;
    arrived_.wait_until(lock, deadline, [&] {
      for (; seen < reports_.size() && !found; ++seen) {
        if (accept(reports_[seen])) found = reports_[seen];
      }
      return found.has_value();
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::filesystem::path process_;
  std::uint64_t frames_ = 0;
  std::optional<double> kbps_;
  CpuSnapshot cpu_;
  std::vector<Report> reports_;
};

// Seconds between ffmpeg's reports. The measured window runs from one report to another, so it
// is a whole number of these long.
constexpr auto ffmpegReportPeriod = "0.1";
// Silent for this long, ffmpeg has stopped.
constexpr auto ffmpegReportDeadline = 2s;

// The plain command the host is compared with, on the host's frame rate and screen, coded into
// nothing. Only what counts frames and keeps the terminal quiet is added. When a capture runs
// late, two frames can fall on one 1/60 s tick and the null muxer complains of their order on
// the terminal; both were coded all the same.
std::vector<std::string> ffmpegArguments(const std::string& display) {
  return {"-nostdin",
          "-hide_banner",
          "-loglevel",
          "error",
          "-progress",
          "pipe:1",
          "-stats_period",
          ffmpegReportPeriod,
          "-f",
          "x11grab",
          "-framerate",
          std::to_string(framesPerSecond),
          "-video_size",
          std::to_string(screenWidth) + "x" + std::to_string(screenHeight),
          "-i",
          display,
          "-c:v",
          "libx265",
          "-preset",
          "ultrafast",
          "-tune",
          "zerolatency",
          "-x265-params",
          "log-level=error",
          "-f",
          "null",
          "-"};
}

// The busy desktop captured and coded by ffmpeg instead of the host, after the same warm-up and
// over the same window: the frames it coded per second, and its CPU per frame, all its threads
// counted (the X server's share is left out, as for the host). It runs as a child process
// on the bench's cores, which it inherits.
void ffmpegPeer(benchmark::State& state) {
  const auto size = testing::screenSize();
  if (!size || *size != std::pair{screenWidth, screenHeight}) {
    state.SkipWithError("no X server on $DISPLAY with a 1920x1080 screen");
    return;
  }
  state.SetLabel("ffmpeg x11grab → libx265 ultrafast zerolatency, busy desktop");
  for (auto _ : state) {
    Scroller scroller(Content::busy);
    FfmpegProgress progress;
    std::unique_ptr<testing::ChildProcess> ffmpeg;
    try {
      ffmpeg = std::make_unique<testing::ChildProcess>(
          "ffmpeg", ffmpegArguments(std::getenv("DISPLAY")),
          testing::ChildProcess::Options{
              .ownProcessGroup = true,
              .onLine = [&progress](const std::string& line) { progress.onLine(line); }});
    } catch (const std::system_error& error) {
      state.SkipWithError(error.code() == std::errc::no_such_file_or_directory ? "ffmpeg is not installed"
                                                                               : error.what());
      return;
    }
    progress.watch(ffmpeg->pid());
    const auto stopped = [&ffmpeg, &state] {
      const auto status = ffmpeg->wait(0s);
      state.SkipWithError(status ? ("ffmpeg ended with status " + std::to_string(*status)).c_str()
                                 : "ffmpeg stopped reporting");
    };
    const auto started = progress.first([](const auto& report) { return report.frames > 0; },
                                        std::chrono::steady_clock::now() + firstPictureDeadline);
    if (!started || scroller.failed()) {
      if (scroller.failed()) {
        state.SkipWithError("cannot draw on the X screen");
      } else {
        stopped();
      }
      return;
    }
    std::this_thread::sleep_for(warmUp);
    const auto from = std::chrono::steady_clock::now();
    const auto first =
        progress.first([from](const auto& report) { return report.at >= from; }, from + ffmpegReportDeadline);
    const std::uint64_t stepsBefore = scroller.steps();
    if (!first) {
      stopped();
      return;
    }
    const auto last =
        progress.first([&first](const auto& report) { return report.at >= first->at + measuredTime; },
                       first->at + measuredTime + ffmpegReportDeadline);
    const std::uint64_t stepsAfter = scroller.steps();
    if (!last) {
      stopped();
      return;
    }

    const double window = std::chrono::duration<double>(last->at - first->at).count();
    const auto frames = static_cast<double>(last->frames - first->frames);
    const double cpu = cpuBetween(first->cpu, last->cpu).threads;
    state.counters["scroll_fps"] = static_cast<double>(stepsAfter - stepsBefore) / window;
    state.counters["fps"] = frames / window;
    state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 1000 / frames : 0;
    state.counters["cores"] = cpu / window;
    if (last->kbps) state.counters["kbps"] = *last->kbps;
  }
}

BENCHMARK(ffmpegPeer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halvorn

int main(int argc, char** argv) {
  // Other builds share this machine and move the figures.
  std::printf("load average: %s\n", halvorn::bench::loadAverage().c_str());
  const int result = halvorn::bench::runWithDisplay("bench_end_to_end", argc, argv);
  std::printf("load average: %s\n", halvorn::bench::loadAverage().c_str());
  return result;
}
