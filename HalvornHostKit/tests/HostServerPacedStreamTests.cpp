// labels: x11;threaded
// The whole host on real loopback UDP, with the real capturer under Xvfb and the real encoder:
// what leaves the host is paced by its token bucket, and retransmissions repeat the original
// packets byte for byte.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "HalvornHostKit/HostServer.h"
#include "HalvornHostKit/PaceBucket.h"
#include "HalvornHostKit/ScreenCapturerService.h"
#include "HalvornHostKit/UdpDatagramTransport.h"
#include "HalvornHostKit/VideoEncoderService.h"
#include "HalvornStream/MemoryTrustStore.h"
#include "HalvornStream/SerialQueue.h"
#include "support/ScriptedClient.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

// Keeps part of the screen changing so the encoder always has something to send.
class Painter {
 public:
  Painter() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
    thread_ = std::thread([this] { run(); });
  }
  ~Painter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (connection_) xcb_disconnect(connection_);
  }
  bool ok() const { return screen_ != nullptr; }

 private:
  void run() {
    // Noise over a large area: every frame, keyframes above all, is far larger than the
    // bucket holds, so unpaced sending would show as bursts.
    constexpr int width = 1920, height = 180;
    std::vector<std::uint32_t> pixels(width * height);
    std::mt19937 random(5);
    while (!stop_) {
      for (int band = 0; band < 6; ++band) {
        for (auto& p : pixels) p = random() & 0x00FFFFFF;
        xcb_put_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, width, height, 0,
                      static_cast<std::int16_t>(band * height), 0, 24,
                      static_cast<std::uint32_t>(pixels.size() * 4),
                      reinterpret_cast<const std::uint8_t*>(pixels.data()));
      }
      xcb_flush(connection_);
      std::this_thread::sleep_for(100ms);
    }
  }

  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// The device's socket, with the kernel's arrival stamp of every datagram: the stamps show how
// the host spaced its sends, whatever this thread's own scheduling.
class StampedSocket {
 public:
  explicit StampedSocket(std::uint16_t hostPort) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1, buffer = 8 << 20;
    setsockopt(socket_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(hostPort);
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(socket_, reinterpret_cast<const sockaddr*>(&host), sizeof host);
    timeval timeout{0, 20'000};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~StampedSocket() { ::close(socket_); }
  void send(ByteView datagram) { (void)::send(socket_, datagram.data(), datagram.size(), 0); }

  struct Arrival {
    Bytes datagram;
    std::int64_t at;  // ns, the kernel's clock
  };
  std::optional<Arrival> receive() {
    Arrival arrival;
    arrival.datagram.resize(2048);
    iovec io{arrival.datagram.data(), arrival.datagram.size()};
    alignas(cmsghdr) char control[256];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const auto length = ::recvmsg(socket_, &message, 0);
    if (length <= 0) return std::nullopt;
    arrival.datagram.resize(static_cast<std::size_t>(length));
    for (auto* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        arrival.at = stamp.tv_sec * 1'000'000'000LL + stamp.tv_nsec;
      }
    }
    return arrival;
  }

 private:
  int socket_ = -1;
};

TEST(HostServerPacedStream, PacketsLeaveWithinTheBucketAndRetransmissionsRepeatThemExactly) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server ($DISPLAY)";
  Painter painter;
  ASSERT_TRUE(painter.ok());

  testing::ScriptedClient client("Paced iPad");
  auto trust = std::make_shared<MemoryTrustStore>();
  trust->trust(client.publicKeyView(), client.name());
  HostServices services;
  services.queue = std::make_shared<SerialQueue>("halvorn.host");
  services.transport = makeUdpDatagramTransport;
  services.capturer = std::make_shared<ScreenCapturerService>();
  services.encoders = videoEncoderFactory();
  auto server = HostServer::make(DeviceIdentity::generate(), trust, services);
  std::vector<std::string> logs;
  std::mutex logMutex;
  server->onLog = [&](const std::string& line) {
    std::lock_guard lock(logMutex);
    logs.push_back(line);
  };
  server->start(0, "Paced Mac");
  std::uint16_t port = 0;
  {
    std::lock_guard lock(logMutex);
    const std::string prefix = "Listening on UDP port ";
    ASSERT_FALSE(logs.empty());
    ASSERT_TRUE(logs.front().starts_with(prefix));
    port = static_cast<std::uint16_t>(std::stoi(logs.front().substr(prefix.size())));
  }

  StampedSocket socket(port);
  socket.send(client.connect());
  std::optional<StampedSocket::Arrival> hello;
  for (int i = 0; i < 250 && !hello; ++i) hello = socket.receive();
  ASSERT_TRUE(hello);
  ASSERT_TRUE(client.acceptHello(hello->datagram));
  ASSERT_TRUE(client.hostTrustsUs());

  StreamMessage::Hello start;
  start.maxWidth = 1920;
  start.maxHeight = 1080;
  start.bands = true;
  start.refreshes = true;
  start.localCursor = true;
  start.maxKbps = 8000;
  socket.send(client.seal(StreamMessage{start}));

  struct Seen {
    std::int64_t at;
    std::size_t bytes;
    VideoPacket packet;
  };
  std::vector<Seen> video;
  std::map<std::pair<std::uint32_t, std::uint16_t>, Bytes> originals;
  std::uint32_t highestKbps = 0;
  std::optional<std::uint32_t> askedFrame;
  std::vector<std::uint16_t> askedIndices;
  std::size_t repeated = 0, repeatedIdentical = 0;

  const auto begin = std::chrono::steady_clock::now();
  auto lastReport = begin;
  while (std::chrono::steady_clock::now() - begin < 6s) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReport >= 100ms) {
      StreamMessage::Report report;
      report.clientTime = static_cast<std::uint64_t>(now.time_since_epoch().count());
      report.framesReceived = 1;
      socket.send(client.seal(StreamMessage{report}));
      lastReport = now;
    }
    auto arrival = socket.receive();
    if (!arrival) continue;
    auto message = client.open(arrival->datagram);
    if (!message) continue;
    if (auto* pong = std::get_if<StreamMessage::Pong>(&message->value))
      highestKbps = std::max(highestKbps, pong->kbps);
    auto* packet = std::get_if<VideoPacket>(&message->value);
    if (!packet) continue;
    if (packet->isRetransmission) {
      ++repeated;
      const auto original = originals.find({packet->frame, packet->index});
      if (original != originals.end() && original->second == packet->payload && !packet->isParity)
        ++repeatedIdentical;
      continue;
    }
    video.push_back(Seen{arrival->at, arrival->datagram.size(), *packet});
    if (!packet->isParity) originals[{packet->frame, packet->index}] = packet->payload;
    // Once the stream runs, ask again for the whole of one fresh frame.
    if (!askedFrame && video.size() > 200 && !packet->isParity && packet->index + 1 == packet->count) {
      askedFrame = packet->frame;
      for (std::uint16_t i = 0; i < packet->count && i < 50; ++i) askedIndices.push_back(i);
      socket.send(client.seal(StreamMessage{StreamMessage::Retransmit{packet->frame, askedIndices}}));
    }
  }
  server->stop();
  services.queue->runSync([] {});

  ASSERT_GT(video.size(), 200u) << "the host sent too little video to judge its pacing";
  ASSERT_GT(highestKbps, 0u);
  // Whatever the rate was at any moment, no window may carry more than the largest bucket
  // plus what the fastest refill adds in that window, plus the one packet that may overdraw
  // it. A drain seals its whole batch before handing it to the socket, so its packets arrive
  // stamped up to that sealing time late: the window is widened by it (generous, for
  // sanitizer builds); unpaced sending of these frames still exceeds the bound several times.
  constexpr double sealingSlack = 0.025;
  const auto bucket = PaceBucket::parameters(highestKbps);
  for (const double windowSeconds : {0.002, 0.01, 0.05}) {
    const auto window = static_cast<std::int64_t>(windowSeconds * 1e9);
    const double allowed = bucket.cap + bucket.refillRate * (windowSeconds + sealingSlack) + 1200;
    std::size_t first = 0;
    double inWindow = 0, worst = 0;
    for (std::size_t last = 0; last < video.size(); ++last) {
      inWindow += static_cast<double>(video[last].bytes);
      while (video[last].at - video[first].at > window) inWindow -= static_cast<double>(video[first++].bytes);
      worst = std::max(worst, inWindow);
    }
    EXPECT_LE(worst, allowed) << "window " << windowSeconds << " s";
  }
  ASSERT_TRUE(askedFrame);
  EXPECT_EQ(repeated, askedIndices.size());
  EXPECT_EQ(repeatedIdentical, repeated);
}

}  // namespace
}  // namespace halvorn
