// The host's road of a 1920x1080 frame with the real pieces: the X screen captured while a
// painter scrolls text-like content across it, the banded x265 encoder, packets with parity,
// sealing into envelopes, and a batch send over loopback UDP to a receiver that drains it.
// Prints per frame the time from capture to the last packet handed to the socket (median and
// 99th percentile), and the share of one core that packetizing, sealing and sending take, as
// measured and carried to the bit rate in force.
// Needs an X server on $DISPLAY with a screen of at least 1920x1080.
#include <benchmark/benchmark.h>
#include <time.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchFigures.h"
#include "HalvornHostKit/capture/ScreenCapturer.h"
#include "HalvornHostKit/encode/VideoEncoder.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/net/UdpClientSocket.h"
#include "HalvornStream/net/UdpListener.h"
#include "HalvornStream/security/SecureChannel.h"
#include "HalvornStream/wire/Envelope.h"
#include "HalvornStream/wire/StreamMessage.h"

namespace halvorn {
namespace {

using bench::percentile;

constexpr int screenWidth = 1920;
constexpr int screenHeight = 1080;
constexpr int frameRate = 60;
// The painted area: half the screen in each direction, scrolled every frame.
constexpr int paintX = 480;
constexpr int paintY = 270;
constexpr int paintWidth = 960;
constexpr int paintHeight = 540;
// Rows per PutImage request, to stay below the core protocol's request size.
constexpr int rowsPerRequest = 60;
constexpr int scrollPerFrame = 2;
// The host's starting parity density.
constexpr int dataPerParity = 8;
// Frames before measuring: the first keyframe and the encoder's start-up.
constexpr int warmUpFrames = 30;
constexpr auto measuredTime = std::chrono::seconds(5);
// Time for the receiver to take in what is still in its socket's buffer.
constexpr auto drainTime = std::chrono::milliseconds(200);

double seconds(timespec t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return seconds(t);
}

// Repaints the middle of the root window at the frame rate with lines of pseudo-text that
// scroll up, so that every capture sees a changed screen.
class Painter {
 public:
  Painter() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
    // Twice the painted height, so that a scrolled window of it never wraps inside a frame.
    texture_.resize(static_cast<std::size_t>(paintWidth) * 2 * paintHeight * 4);
    for (int y = 0; y < 2 * paintHeight; ++y) {
      const int line = y / 18;
      for (int x = 0; x < paintWidth; ++x) {
        std::uint8_t* p = &texture_[(static_cast<std::size_t>(y) * paintWidth + x) * 4];
        const bool ink =
            y % 18 < 11 && (x / 7 + line * 5) % 11 < 8 && ((x * 31 + y * 17 + line * 7) / 3) % 5 < 3;
        const auto shade = static_cast<std::uint8_t>(ink ? 30 + (line * 37) % 90 : 240 - (x / 40) % 8);
        p[0] = shade;
        p[1] = static_cast<std::uint8_t>(ink ? shade + (line * 13) % 60 : shade);
        p[2] = static_cast<std::uint8_t>(ink ? 40 + (line * 59) % 150 : shade);
        p[3] = 0xff;
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Painter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (connection_) xcb_disconnect(connection_);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  bool ok() const { return screen_ != nullptr && !xcb_connection_has_error(connection_); }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now();
    for (int frame = 0; !stop_; ++frame) {
      const int offset = frame * scrollPerFrame % paintHeight;
      for (int top = 0; top < paintHeight; top += rowsPerRequest) {
        const int rows = std::min(rowsPerRequest, paintHeight - top);
        const std::uint8_t* data = &texture_[static_cast<std::size_t>(offset + top) * paintWidth * 4];
        xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, paintWidth,
                      static_cast<std::uint16_t>(rows), paintX, static_cast<std::int16_t>(paintY + top), 0,
                      screen_->root_depth, static_cast<std::uint32_t>(rows * paintWidth * 4), data);
      }
      free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
      next += std::chrono::microseconds(1000000 / frameRate);
      std::this_thread::sleep_until(next);
    }
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
  std::vector<std::uint8_t> texture_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

KeySchedule::Keys benchKeys() {
  KeySchedule::Keys keys;
  keys.clientToHost.fill(0x42);
  keys.hostToClient.fill(0x24);
  return keys;
}

// What the host queue keeps while frames flow; touched only on that queue.
struct HostSide {
  explicit HostSide(std::uint16_t port) : listener(port, socketQueue) {}

  SerialQueue socketQueue{"halvorn.bench.sockets"};
  SerialQueue hostQueue{"halvorn.bench.host"};
  UdpListener listener;
  std::shared_ptr<UdpConnection> flow;
  SecureChannel channel{benchKeys(), false};
  std::unique_ptr<VideoEncoder> encoder;
  std::uint32_t captured = 0;
  bool measuring = false;
  std::vector<double> latencies;  // capture to the last packet handed to the socket, seconds
  double sendCpu = 0;             // packetizing, sealing and sending, seconds
  std::size_t sentBytes = 0;
  std::size_t sentDatagrams = 0;
  std::size_t refused = 0;       // frames the encoder did not take (two in flight)
  std::size_t allDatagrams = 0;  // handed to the socket, warm-up included
};

void sendFrame(HostSide& host, const EncodedFrame& frame) {
  const double cpuStart = threadCpuSeconds();
  const ByteView header(Envelope::sealedHeader.data(), Envelope::sealedHeader.size());
  std::vector<Bytes> datagrams;
  Bytes sealed;
  for (auto& packet : frame.packets(dataPerParity)) {
    const StreamMessage message{std::move(packet)};
    if (!host.channel.sealInto(message.encoded(), header, sealed)) continue;
    datagrams.push_back(Envelope{Envelope::Sealed{sealed}}.encoded());
  }
  const std::size_t handed = host.flow->send(std::span<const Bytes>(datagrams));
  const HostTime done = SystemClock::shared().now();
  host.allDatagrams += handed;
  if (!host.measuring) return;
  host.sendCpu += threadCpuSeconds() - cpuStart;
  host.latencies.push_back(static_cast<double>(done - frame.captureTime) * 1e-9);
  host.sentDatagrams += handed;
  for (std::size_t i = 0; i < handed; ++i) host.sentBytes += datagrams[i].size();
}

void hostFrame(benchmark::State& state) {
  const auto bands = state.range(0);
  const auto kbps = state.range(1) * 1000;
  if (ScreenCapturer::displays().empty()) {
    state.SkipWithError("no display to capture");
    return;
  }
  Painter painter;
  if (!painter.ok()) {
    state.SkipWithError("cannot draw on the X screen");
    return;
  }

  SerialQueue receiverQueue{"halvorn.bench.receiver"};
  HostSide host(0);
  std::atomic<std::size_t> receivedDatagrams{0};
  UdpClientSocket receiver(UdpEndpoint::loopbackV4(host.listener.port()), receiverQueue);
  receiver.onReceive = [&](ByteView) { receivedDatagrams.fetch_add(1, std::memory_order_relaxed); };
  receiver.start();
  host.listener.start();
  host.flow = host.listener.connectionTo(*receiver.local());

  host.encoder = std::make_unique<VideoEncoder>(screenWidth, screenHeight, Chroma::yuv420, kbps, 0, bands);
  host.encoder->onFrame = [&host](EncodedFrame frame) {
    host.hostQueue.post([&host, frame = std::move(frame)] { sendFrame(host, frame); });
  };

  ScreenCapturer::Options options;
  options.capturesAudio = false;
  auto capturer = ScreenCapturer::make(options);
  capturer->setOnFrame([&host](PixelBufferRef buffer, HostTime captureTime) {
    host.hostQueue.post([&host, buffer = std::move(buffer), captureTime] {
      const bool first = host.captured++ == 0;
      if (host.captured == warmUpFrames) host.measuring = true;
      if (!host.encoder->encode(buffer, captureTime, first, false) && host.measuring) ++host.refused;
    });
  });

  // Frames still in the encoder are sent before the queue is drained for the last time.
  const auto shutDown = [&] {
    capturer->stop();
    host.hostQueue.runSync([&] { host.encoder.reset(); });
    host.hostQueue.runSync([] {});
  };

  for (auto _ : state) {
    try {
      capturer->start(std::nullopt, false, false, frameRate);
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
    if (capturer->width() != screenWidth || capturer->height() != screenHeight) {
      shutDown();
      state.SkipWithError("the captured display is not 1920x1080");
      return;
    }
    bool started = false;
    for (int i = 0; i < 500 && !started; ++i) {
      host.hostQueue.runSync([&] { started = host.measuring; });
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!started) {
      shutDown();
      state.SkipWithError("the capturer delivered too few frames");
      return;
    }
    const auto wallStart = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(measuredTime);
    double wall = 0;
    host.hostQueue.runSync([&] {
      host.measuring = false;
      wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    });
    shutDown();
    std::this_thread::sleep_for(drainTime);

    const auto frames = static_cast<double>(host.latencies.size());
    state.counters["fps"] = frames / wall;
    state.counters["median_ms"] = percentile(host.latencies, 0.5) * 1000;
    state.counters["p99_ms"] = percentile(host.latencies, 0.99) * 1000;
    state.counters["sent_Mbps"] = static_cast<double>(host.sentBytes) * 8 / wall / 1e6;
    state.counters["send_core_pct"] = 100 * host.sendCpu / wall;
    // The encoder seldom fills the rate on a busy machine; the cost per byte sent, carried to
    // the rate in force, gives the share that rate would take.
    state.counters["send_core_pct_at_rate"] =
        host.sentBytes > 0
            ? 100 * host.sendCpu / static_cast<double>(host.sentBytes) * static_cast<double>(kbps) * 1000 / 8
            : 0;
    state.counters["send_us_per_frame"] = frames > 0 ? host.sendCpu / frames * 1e6 : 0;
    state.counters["refused"] = static_cast<double>(host.refused);
    const auto received = static_cast<double>(receivedDatagrams.load());
    state.counters["received_pct"] =
        host.allDatagrams > 0 ? 100 * received / static_cast<double>(host.allDatagrams) : 0;
  }
}

BENCHMARK(hostFrame)
    ->ArgNames({"bands", "Mbps"})
    ->Args({1, 20})
    ->Args({4, 20})
    ->Args({1, 50})
    ->Args({4, 50})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace halvorn

int main(int argc, char** argv) { return halvorn::bench::runWithDisplay("bench_host_frame", argc, argv); }
