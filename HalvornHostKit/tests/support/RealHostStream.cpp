#include "support/RealHostStream.h"

#include "HalvornHostKit/capture/ScreenCapturerService.h"
#include "HalvornHostKit/encode/VideoEncoderService.h"
#include "HalvornHostKit/server/UdpDatagramTransport.h"
#include "HalvornStream/base/SerialQueue.h"
#include "HalvornStream/security/MemoryTrustStore.h"

namespace halvorn::testing {

namespace {
// Datagrams read while waiting for the host's answer to connect (20 ms each: 5 s).
constexpr int helloAttempts = 250;
const std::string listeningPrefix = "Listening on UDP port ";
constexpr std::uint16_t largestWidth = 1920;
constexpr std::uint16_t largestHeight = 1080;
}  // namespace

RealHostStream::RealHostStream(const std::string& name, ScreenCapturer::Options capture,
                               const std::function<void(HostServer&)>& beforeStart)
    : client_(name) {
  auto trust = std::make_shared<MemoryTrustStore>();
  // Trusted before the server exists, so the hello can report trust and connect needs no pairing
  // step.
  trust->trust(client_.publicKeyView(), client_.name());
  services_.queue = std::make_shared<SerialQueue>("halvorn.host");
  services_.transport = makeUdpDatagramTransport;
  services_.capturer = std::make_shared<ScreenCapturerService>(std::move(capture));
  services_.encoders = videoEncoderFactory();
  server_ = HostServer::make(DeviceIdentity::generate(), trust, services_);
  if (beforeStart) beforeStart(*server_);
  // Set after beforeStart, so a log callback installed there is replaced; connect depends on these
  // lines.
  server_->onLog = [this](const std::string& line) {
    std::lock_guard lock(logMutex_);
    logs_.push_back(line);
  };
}

RealHostStream::~RealHostStream() { stop(); }

bool RealHostStream::connect() {
  server_->start(0, "Loopback Computer");
  std::uint16_t port = 0;
  {
    std::lock_guard lock(logMutex_);
    if (logs_.empty() || !logs_.front().starts_with(listeningPrefix)) return false;
    port = static_cast<std::uint16_t>(std::stoi(logs_.front().substr(listeningPrefix.size())));
  }
  socket_ = std::make_unique<StampedSocket>(port);
  socket_->send(client_.connect());
  std::optional<StampedSocket::Arrival> hello;
  for (int i = 0; i < helloAttempts && !hello; ++i) hello = socket_->receive();
  return hello && client_.acceptHello(hello->datagram) && client_.hostTrustsUs();
}

void RealHostStream::send(const StreamMessage& message) {
  if (socket_) socket_->send(client_.seal(message));
}

void RealHostStream::requestVideo(std::uint32_t maxKbps) {
  StreamMessage::Hello hello;
  hello.maxWidth = largestWidth;
  hello.maxHeight = largestHeight;
  hello.bands = true;
  hello.refreshes = true;
  hello.localCursor = true;
  hello.maxKbps = maxKbps;
  send(StreamMessage{hello});
}

std::optional<StampedSocket::Arrival> RealHostStream::receive() {
  if (!socket_) return std::nullopt;
  return socket_->receive();
}

void RealHostStream::stop() {
  if (stopped_) return;
  stopped_ = true;
  server_->stop();
  // An empty task run synchronously returns only after the work queued before it.
  services_.queue->runSync([] {});
}

std::vector<std::string> RealHostStream::logs() const {
  std::lock_guard lock(logMutex_);
  return logs_;
}

}  // namespace halvorn::testing
