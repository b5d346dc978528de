// labels: x11;threaded
// The whole host on real loopback UDP, with the real capturer under Xvfb and the real encoder:
// what leaves the host is paced by its token bucket, and retransmissions repeat the original
// packets byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "HalvornHostKit/server/PaceBucket.h"
#include "support/NoisePainter.h"
#include "support/RealHostStream.h"

namespace halvorn {
namespace {

using namespace std::chrono_literals;

TEST(HostServerPacedStream, PacketsLeaveWithinTheBucketAndRetransmissionsRepeatThemExactly) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X server ($DISPLAY)";
  // Noise over the whole screen: every frame, keyframes above all, is far larger than the
  // bucket holds, so unpaced sending would show as bursts.
  testing::NoisePainter painter({}, 100ms);
  ASSERT_TRUE(painter.ok());
  testing::RealHostStream stream("Paced iPad");
  ASSERT_TRUE(stream.connect());

  stream.requestVideo(8000);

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
      stream.send(StreamMessage{report});
      lastReport = now;
    }
    auto arrival = stream.receive();
    if (!arrival) continue;
    auto message = stream.open(arrival->datagram);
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
      stream.send(StreamMessage{StreamMessage::Retransmit{packet->frame, askedIndices}});
    }
  }
  stream.stop();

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
