#include "support/StreamRig.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "HalvornHostKit/capture/ScreenCapturerService.h"
#include "HalvornHostKit/encode/VideoEncoderService.h"
#include "HalvornHostKit/server/UdpDatagramTransport.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/client/StreamClient.h"
#include "HalvornStream/media/FrameDecoder.h"
#include "HalvornStream/security/DeviceIdentity.h"
#include "HalvornStream/security/MemoryTrustStore.h"
#include "support/ScreenPictures.h"

namespace halvorn::testing {

namespace {
constexpr char listeningPrefix[] = "Listening on UDP port ";
}

StreamRig::StreamRig(StreamRigOptions options) {
  ::setenv("HALVORN_BANDS", std::to_string(options.bands).c_str(), 1);
  const auto hostIdentity = DeviceIdentity::generate();
  const auto clientIdentity = DeviceIdentity::generate();
  auto hostTrust = std::make_shared<MemoryTrustStore>();
  auto clientTrust = std::make_shared<MemoryTrustStore>();
  hostTrust->trust(clientIdentity.publicKey(), "Test device");
  clientTrust->trust(hostIdentity.publicKey(), "Test host");

  ScreenCapturer::Options captureOptions;
  captureOptions.capturesAudio = false;
  HostServices services;
  services.capturer = std::make_shared<ScreenCapturerService>(captureOptions);
  services.encoders = videoEncoderFactory();
  services.transport = makeUdpDatagramTransport;
  hostQueue_ = std::make_shared<SerialQueue>("halvorn.host");
  services.queue = hostQueue_;
  if (options.transferRoot) {
    services.downloads = *options.transferRoot / "downloads";
    services.transferFolder = *options.transferRoot / "host";
  }
  server_ = HostServer::make(hostIdentity, hostTrust, services);
  std::optional<std::uint16_t> port;
  server_->onLog = [&port](const std::string& line) {
    if (!port && line.rfind(listeningPrefix, 0) == 0) {
      port = static_cast<std::uint16_t>(std::stoi(line.substr(sizeof listeningPrefix - 1)));
    }
  };
  server_->onStatistics = [this](const HostServer::Statistics& statistics) {
    notify([&] { hostStatistics_.push_back(statistics); });
  };
  if (options.configureHost) options.configureHost(*server_);
  server_->start(0, "Test host");
  if (!port) throw std::runtime_error("the host is not listening");
  hostQueue_->runSync([this] { server_->onLog = nullptr; });

  UdpEndpoint endpoint = UdpEndpoint::loopbackV4(*port);
  if (options.toHost || options.toClient) {
    relayQueue_ = std::make_shared<SerialQueue>("halvorn.relay");
    relay_ = std::make_unique<LossyRelay>(0, endpoint, options.toHost.value_or(Impairment{}),
                                          options.toClient.value_or(Impairment{}), *relayQueue_);
    endpoint = UdpEndpoint::loopbackV4(relay_->port());
  }

  const auto [width, height] = screenSize().value_or(std::pair{1920, 1080});
  StreamClient::Options clientOptions;
  clientOptions.endpoint = endpoint;
  clientOptions.identity = clientIdentity;
  clientOptions.trustedHosts = clientTrust;
  clientOptions.deviceName = "Test device";
  clientOptions.supports444 = options.yuv444;
  clientOptions.maxKbps = options.maxKbps;
  clientOptions.drawsCursor = true;  // the pictures compared hold no pointer
  clientOptions.screenWidth = width;
  clientOptions.screenHeight = height;
  if (options.transferRoot) clientOptions.transferFolder = *options.transferRoot / "client";
  client_ = StreamClient::create(clientOptions);
  if (options.configureClient) options.configureClient(*client_);
  decoder_ = FrameDecoder::make(true);
  const std::weak_ptr<StreamClient> weakClient = client_;
  decoder_->onImage = [this, weakClient](PixelBufferRef image, const EncodedFrame& frame) {
    auto owner = weakClient.lock();
    if (!owner) return;
    ComposedPicture picture{
        std::move(image), frame.number, frame.captureTime, frame.isKeyframe, SystemClock::shared().now(),
        frame.refreshBase};
    std::function<void(const ComposedPicture&)> handler;
    notify([&] {
      latest_ = picture;
      ++count_;
      last_ = std::chrono::steady_clock::now();
      if (!first_) first_ = last_;
      handler = onPicture_;
    });
    if (handler) handler(picture);
    owner->confirmDecoded(frame);
  };
  // A failed decoder shows nothing until reset, and its reference is gone: start afresh and
  // have the client ask for a keyframe, as a device would. On the client's queue, so that the
  // reset falls between two delivered frames and not inside a decoder's callback.
  const std::weak_ptr<FrameDecoder> weakDecoder = decoder_;
  decoder_->onFailure = [this, weakClient, weakDecoder, yuv444 = options.yuv444](std::int32_t) {
    notify([&] { ++decoderFailures_; });
    auto owner = weakClient.lock();
    if (!owner) return;
    owner->queue().post([weakClient, weakDecoder, yuv444] {
      auto client = weakClient.lock();
      auto decoder = weakDecoder.lock();
      if (!client || !decoder) return;
      decoder->reset();
      client->restart(yuv444);
    });
  };
  // The host sends config again for every repeated hello, and one may arrive after the
  // keyframe it goes with: only a stream of another size or chroma needs new decoders.
  client_->onConfig = [this](int configWidth, int configHeight, Chroma chroma) {
    bool changed = false;
    notify([&] {
      changed = configured_ && *configured_ != std::tuple{configWidth, configHeight, chroma};
      configured_ = std::tuple{configWidth, configHeight, chroma};
      ++configs_;
    });
    if (changed) decoder_->reset();
  };
  client_->onFrame = [this](const EncodedFrame& frame) {
    notify([&] { ++framesDelivered_; });
    decoder_->decode(frame);
  };
  client_->onStatistics = [this](const StreamStatistics& statistics) {
    notify([&] { clientStatistics_.push_back(statistics); });
  };
  client_->onDisconnect = [this](const std::string& reason) {
    notify([&] { disconnects_.push_back(reason); });
  };
  client_->start();
}

StreamRig::~StreamRig() {
  stop();
  ::unsetenv("HALVORN_BANDS");
}

// Runs once; the destructor's call after an explicit stop() does nothing. The empty runSync tasks
// wait for work already queued, and onFrame is cleared before the decoder is reset so that no
// later frame is passed to it.
void StreamRig::stop() {
  if (stopped_) return;
  stopped_ = true;
  client_->stop();
  client_->queue().runSync([] {});
  client_->onFrame = nullptr;
  decoder_->reset();
  relay_.reset();
  if (relayQueue_) relayQueue_->runSync([] {});
  server_->stop();
  hostQueue_->runSync([] {});
}

// `change` runs with the mutex held, so it must not call a snapshot or notify() again: the mutex
// is not recursive.
void StreamRig::notify(const std::function<void()>& change) {
  std::lock_guard lock(mutex_);
  change();
  changed_.notify_all();
}

void StreamRig::onPicture(std::function<void(const ComposedPicture&)> handler) {
  std::lock_guard lock(mutex_);
  onPicture_ = std::move(handler);
}

// The condition runs unlocked because snapshots lock the mutex themselves. An event between the
// test and the wait can go unnoticed, but only until the next recheck. A timeout of 120 ms waits
// at most 50, 50 and 20 ms, and a zero timeout still tests once.
bool StreamRig::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  constexpr auto recheck = std::chrono::milliseconds(50);  // conditions may be about time alone
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    std::unique_lock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(recheck, until - now));
  }
}

std::optional<ComposedPicture> StreamRig::latest() {
  std::lock_guard lock(mutex_);
  return latest_;
}

std::size_t StreamRig::pictureCount() {
  std::lock_guard lock(mutex_);
  return count_;
}

std::optional<SteadyTime> StreamRig::lastPictureAt() {
  std::lock_guard lock(mutex_);
  return last_;
}

std::optional<SteadyTime> StreamRig::firstPictureAt() {
  std::lock_guard lock(mutex_);
  return first_;
}

std::vector<HostServer::Statistics> StreamRig::hostStatistics() {
  std::lock_guard lock(mutex_);
  return hostStatistics_;
}

std::vector<StreamStatistics> StreamRig::clientStatistics() {
  std::lock_guard lock(mutex_);
  return clientStatistics_;
}

std::vector<std::string> StreamRig::disconnects() {
  std::lock_guard lock(mutex_);
  return disconnects_;
}

std::string StreamRig::receptionSummary() {
  std::lock_guard lock(mutex_);
  return std::to_string(framesDelivered_) + " frames delivered, " + std::to_string(configs_) + " configs, " +
         std::to_string(decoderFailures_) + " decoder failures, " + std::to_string(count_) + " pictures";
}

std::optional<Chroma> StreamRig::chroma() {
  std::lock_guard lock(mutex_);
  if (!configured_) return std::nullopt;
  return std::get<2>(*configured_);
}

// stop() destroys the relay, so the counters have to be read before it.
std::optional<LossyRelay::Counters> StreamRig::relayCounters() {
  if (!relay_) return std::nullopt;
  return relay_->counters();
}

bool StreamRig::blackOutToClient(HostTime span) {
  if (!relay_) return false;
  relay_->blackOutToClients(span);
  return true;
}

bool StreamRig::dropNextToClient(std::uint64_t count) {
  if (!relay_) return false;
  relay_->dropNextToClients(count);
  return true;
}

std::optional<HostTime> StreamRig::hostTimeForClient(HostTime clientTime) {
  return client_->hostTimeForLocal(clientTime);
}

}  // namespace halvorn::testing
