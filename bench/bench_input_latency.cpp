// From the device's key event to the key press on the host's X display: the stream client in
// this process sends each key over loopback UDP to the host runner, which posts it through
// XTEST into an X server of the benchmark's own, where a window of ours receives it.
#include <sys/socket.h>
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "BenchFigures.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/client/StreamClient.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "support/ChildProcess.h"
#include "support/PrivateXServer.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;
using bench::loadAverage;
using Clock = std::chrono::steady_clock;

constexpr int keys = 300;
constexpr auto pause = 5ms;  // between keys, so that each goes out alone
constexpr auto eventDeadline = 2s;
constexpr std::uint32_t keysymA = 'a';

// Key presses that reach a window over the whole screen, with their arrival times.
class PressWatcher {
 public:
  explicit PressWatcher(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const xcb_window_t window = xcb_generate_id(connection_);
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(connection_, window);
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    reader_ = std::thread([this] {
      while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
        const bool press = (event->response_type & 0x7F) == XCB_KEY_PRESS;
        std::free(event);
        if (!press) continue;
        std::lock_guard lock(mutex_);
        presses_.push_back(Clock::now());
        arrived_.notify_all();
      }
    });
  }
  ~PressWatcher() {
    // Ending the connection's socket wakes the reader.
    ::shutdown(xcb_get_file_descriptor(connection_), SHUT_RDWR);
    reader_.join();
    xcb_disconnect(connection_);
  }
  std::optional<Clock::time_point> next() {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, eventDeadline, [&] { return !presses_.empty(); })) return std::nullopt;
    const auto at = presses_.front();
    presses_.pop_front();
    return at;
  }

 private:
  xcb_connection_t* connection_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Clock::time_point> presses_;
};

void keyToXEvent(benchmark::State& state) {
  for (auto _ : state) {
    auto server = testing::PrivateXServer::start(640, 480);
    if (!server) {
      state.SkipWithError("no Xvfb");
      return;
    }
    setenv("DISPLAY", server->display().c_str(), 1);
    const auto folder = std::filesystem::temp_directory_path() /
                        ("halvorn-input-bench-" + std::to_string(std::random_device()()));
    PressWatcher watcher(server->display());
    testing::ChildProcess host(HALVORN_HOST_PROGRAM, {"--port", "0", "--state-dir", folder.string(),
                                                      "--approve-pairing", "--no-announce"});
    const auto listening = host.waitForLineStartingWith("Listening on UDP port ");
    if (!listening) {
      state.SkipWithError("the host did not start");
      return;
    }
    const auto port = static_cast<std::uint16_t>(
        std::stoi(listening->substr(std::string("Listening on UDP port ").size())));

    StreamClient::Options options;
    options.endpoint = UdpEndpoint::loopbackV4(port);
    options.identity = DeviceIdentity::generate();
    options.trustedHosts = std::make_shared<MemoryTrustStore>();
    options.deviceName = "Latency iPad";
    options.hostLabel = "Bench host";
    options.maxKbps = 5000;
    auto client = StreamClient::create(options, std::make_shared<SerialQueue>("halvorn.stream.client"));
    std::mutex mutex;
    std::condition_variable changed;
    bool allowed = false;
    client->onPairingCode = [weak = std::weak_ptr<StreamClient>(client)](const std::string&) {
      if (auto c = weak.lock()) c->confirmPairing(true);
    };
    client->onInputAvailability = [&](bool on) {
      std::lock_guard lock(mutex);
      allowed = on;
      changed.notify_all();
    };
    client->start();
    {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, 20s, [&] { return allowed; })) {
        state.SkipWithError("input was never allowed");
        return;
      }
    }
    std::vector<double> latencies;
    int lost = 0;
    for (int i = 0; i < keys; ++i) {
      const auto sent = Clock::now();
      client->send(InputEvent{InputEvent::Key{keysymA, true}});
      const auto arrived = watcher.next();
      client->send(InputEvent{InputEvent::Key{keysymA, false}});
      if (!arrived) {
        ++lost;
        continue;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(*arrived - sent).count());
      std::this_thread::sleep_for(pause);
    }
    client->stop();
    client->queue().runSync([] {});
    std::filesystem::remove_all(folder);
    state.counters["median_ms"] = bench::median(latencies);
    state.counters["p99_ms"] = bench::percentile(latencies, 0.99);
    state.counters["keys"] = static_cast<double>(latencies.size());
    state.counters["lost"] = lost;
    std::printf("load average: %s (other builds share this machine)\n", loadAverage().c_str());
  }
}

BENCHMARK(keyToXEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace halvorn

BENCHMARK_MAIN();
